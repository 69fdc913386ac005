/*
 * Runs each input line through two independent RE2 patterns, which collect directories and arrival
 * IDs, and then through the parser. The table size is checked after every line. Once the input
 * ends, the findings in the recording sink are compared with the collected sets.
 */
#include "support/line_parser_harness.h"

#include <re2/re2.h>

#include <set>
#include <vector>

#include "analyzer/sender_rules.h"
#include "config/load_config.h"
#include "maillog/line_parser.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace mw::testing {

namespace {

class Discard final : public LogWriter {
 public:
  void Write(std::string_view) override {}
};

// Latin-1 makes RE2 match byte by byte, so input that is not valid UTF-8 can still match.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::string CheckLineParser(std::string_view data) {
  static const RE2 kDirectory(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (?:\[\d+\] )?cwd=([^ ]*))",
                              Latin1());
  static const RE2 kArrival(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d{3})?(?: [+-]\d{4})? (?:\[\d+\] )?([a-zA-Z0-9-]+) <=)",
      Latin1());
  constexpr size_t kLimit = 64;

  FakeClock clock;
  Discard discard;
  Logger logger(clock, discard);
  RecordingSink sink;
  const Config config = DecodeConfig(R"({"hourly_threshold": 2, "min_threshold": 1})").value();
  SenderRules rules(config, clock, logger, sink);
  LineParser parser(clock, rules, logger, kLimit);

  std::set<std::string> directories;
  std::set<std::string> arrival_ids;
  size_t lines = 0;
  size_t begin = 0;
  // The bound includes data.size(), so "a\n" gives "a" and then an empty line, and empty input
  // gives one empty line.
  while (begin <= data.size()) {
    size_t end = data.find('\n', begin);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(begin, end - begin);
    std::string dir, id;
    if (RE2::PartialMatch(line, kDirectory, &dir)) {
      // The capture stops only at a space, so other whitespace may cling to its ends, and the
      // lookup below is exact.
      directories.insert(std::string(TrimUnicodeSpace(dir)));
    }
    if (RE2::PartialMatch(line, kArrival, &id)) arrival_ids.insert(id);
    parser.ProcessLine(line);
    clock.Advance(std::chrono::seconds(1));
    // At a second per line, fifty seconds pass between sweeps, more than the 30 passed in.
    if (++lines % 50 == 0) parser.CleanupStuckTransactions(std::chrono::seconds(30));
    if (lines % 7 == 0) parser.EndOfRead();
    if (parser.TransactionCount() > kLimit) return "the transaction table outgrew its limit";
    begin = end + 1;
  }
  parser.EndOfRead();
  for (const Finding& f : sink.findings()) {
    // A forged stretch's finding names no message, and its directory as it is on disk.
    if (f.kind == FindingKind::kForgedLogLines) continue;
    // A finding may lack a directory, but the message ID below is required.
    if (!f.cwd.empty() && directories.count(f.cwd) == 0) {
      return "a finding names the directory \"" + f.cwd + "\", which no directory line gave";
    }
    if (arrival_ids.count(f.reference_id) == 0) {
      return "a finding names the message \"" + f.reference_id + "\", which had no arrival";
    }
  }
  return {};
}

}  // namespace mw::testing
