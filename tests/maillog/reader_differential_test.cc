// The structural reader against the first, key-pattern reading over generated logs and
// a log that real Exim wrote: every arrival must reach the rules with the same record,
// except where the first reading was fooled (an escaped quote in the subject), where
// the structural reader must give the whole subject.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maillog/line_parser.h"
#include "support/capture_log.h"
#include "support/exim_log_gen.h"
#include "support/parser_recorders.h"
#include "support/pattern_reader.h"

namespace mw {
namespace {

// The directory is left out: the first reading gave an arrival whatever directory line
// came last, the parser pairs it with its own submission (directory_pairing_test).
std::vector<std::string> Fields(const EmailTransaction& r) {
  return {r.MessageID,    r.Timestamp, r.Sender, r.Protocol, r.AuthUser,
          r.EmailSubject, r.LogLines,  r.User,   r.IP,       r.Status};
}

// The quoted T= value of an arrival line as Exim wrote it, escapes included.
std::string RawQuotedSubject(const std::string& line) {
  const size_t t = line.find(" T=\"");
  if (t == std::string::npos) return {};
  std::string out;
  for (size_t k = t + 4; k < line.size() && line[k] != '"'; ++k) {
    if (line[k] == '\\' && k + 1 < line.size()) ++k;
    out.push_back(line[k]);
  }
  return out;
}

// Feeds `lines` through both readers; returns how many arrivals were compared whole.
size_t Compare(const std::vector<std::string>& lines) {
  testing::PatternReader first;
  testing::CapturedLog log;
  testing::ArrivalRecorder handler;
  LineParser parser(log.clock, handler, log.logger);
  for (const std::string& line : lines) {
    first.ProcessLine(line);
    parser.ProcessLine(line);
  }
  parser.EndOfRead();
  const std::vector<EmailTransaction>& want = first.arrivals();
  EXPECT_EQ(handler.seen.size(), want.size());
  size_t whole = 0;
  for (size_t i = 0; i < want.size() && i < handler.seen.size(); ++i) {
    const EmailTransaction& got = handler.seen[i];
    if (got.LogLines.find("\\\"") != std::string::npos ||
        got.LogLines.find("\\\\") != std::string::npos) {
      // Exim escaped a quote or a backslash in the subject.
      EXPECT_EQ(got.EmailSubject, RawQuotedSubject(got.LogLines)) << got.LogLines;
      continue;
    }
    EXPECT_EQ(Fields(got), Fields(want[i])) << got.LogLines;
    ++whole;
  }
  return whole;
}

TEST(ReaderDifferentialTest, GeneratedLogs) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const size_t whole = Compare(testing::EximLogGenerator(seed).Lines(40000));
    EXPECT_GT(whole, 5000u) << seed;
  }
}

TEST(ReaderDifferentialTest, LogWrittenByRealExim) {
  std::ifstream in(std::string(MW_SOURCE_DIR) + "/tests/data/real-exim-demo.log");
  ASSERT_TRUE(in) << "tests/data/real-exim-demo.log";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_GT(Compare(lines), 40u);
}

}  // namespace
}  // namespace mw
