// Throughput of the Exim line parser with the real rate rules, on a generated
// realistic log, and memory per live transaction and per sender.
//
// The log (1,000,000 lines) is also written to /tmp/mw-parser-bench.log so that
// `wc -l` and other tools can be timed on the same bytes for scale.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/finding_rate_limit.h"
#include "analyzer/sender_rules.h"
#include "analyzer/subject_classifier.h"
#include "config/load_config.h"
#include "log/logger.h"
#include "maillog/line_parser.h"
#include "maillog/line_scan.h"
#include "maillog/log_paced_clock.h"
#include "platform/directory_owners.h"
#include "service/line_pipeline.h"
#include "support/exim_log_gen.h"
#include "support/line_patterns.h"

namespace mw {
namespace {

constexpr size_t kLines = 1000000;
constexpr const char* kLogPath = "/tmp/mw-parser-bench.log";

// The log as the follower holds it: one contiguous buffer of text, and the lines
// as views into it.
struct GeneratedLog {
  std::string text;
  std::vector<std::string_view> lines;
};

const GeneratedLog& Log() {
  static const GeneratedLog log = [] {
    GeneratedLog g;
    for (const std::string& s : testing::EximLogGenerator(42).Lines(kLines)) {
      g.text.append(s).push_back('\n');
    }
    std::ofstream(kLogPath, std::ios::binary | std::ios::trunc) << g.text;
    std::string_view rest = g.text;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      g.lines.push_back(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    return g;
  }();
  return log;
}

// A clock the benchmark moves by hand: no locks, no system calls.
class BenchClock final : public Clock {
 public:
  MonoTime Now() const override { return mono; }
  WallTime WallNow() const override { return WallTime(std::chrono::seconds(1765768860)); }
  void SleepUntil(MonoTime deadline) override {
    if (deadline > mono) mono = deadline;
  }
  MonoTime mono = MonoTime(std::chrono::hours(1000));
};

// No directory is there: every name the parser looks up costs a virtual call and a
// count, not a system call (the system call's cost is for the service's own figures).
class NoDirectories final : public DirectoryOwners {
 public:
  std::optional<DirectoryOwner> OwnerOf(std::string_view) override {
    ++lookups;
    return std::nullopt;
  }
  int64_t lookups = 0;
};

class DiscardingSink final : public FindingSink {
 public:
  void SaveDB(const Finding& f) override {
    benchmark::DoNotOptimize(f.reference_id.data());
    ++saves;
  }
  std::string ReportInterval() const override { return "1 Hour"; }
  int64_t saves = 0;
};

class DiscardingWriter final : public LogWriter {
 public:
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

class NoRules final : public ArrivalHandler {
 public:
  void CheckThresholds(EmailTransaction&) override {}
};

Config DefaultConfig() {
  Result<Config> c = DecodeConfig("{}");
  if (!c.ok()) std::abort();
  return std::move(c).value();
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// One pass of the log through the line path the service and `replay` build
// (LinePipeline: far-ahead stamps, the forged-line stage, the parser, the sweeps on the
// log's time) and the findings' rate limit, with the real rules, on the log's own time
// as a replay counts.
struct Road {
  Road(const Config& config, ArrivalAccounts* accounts, FindingSink& sink, DirectoryOwners& owners)
      : limit(sink, clock, logger),
        rules(config, clock, logger, limit),
        pipeline(LinePipelineParts{.clock = clock,
                                   .rules = rules,
                                   .logger = logger,
                                   .parser = ParserParts{.owners = &owners, .findings = &limit},
                                   .limit = &limit}) {
    if (accounts != nullptr) rules.SetArrivalAccounts(accounts);
    pipeline.BeginRead(true);
  }
  BenchClock base;  // never read: the replay's pacing reads only the log
  LogPacedClock clock{base, LogPacing::kReplay};
  DiscardingWriter writer;
  Logger logger{clock, writer};
  FindingRateLimit limit;  // as in the service: every finding passes it
  SenderRules rules;
  LinePipeline pipeline;
};

// The whole road of a line: directory lines, the line pattern, the transaction table
// under its lock, field extraction, the rules with their sender table and windows, the
// housekeeping sweep every 10 minutes of the log's time, inside the timed loop. A read
// ends every 1 MiB, as the follower's reads of a catch-up do. The clock is the log's
// own, so the table holds what the generated log's rate keeps (a busy shared server,
// about 3 messages a second); a pass over the whole log starts a new road (outside the
// timing), since the log's time cannot go back. `accounts`, when given, attributes each
// arrival to an account.
void ProcessLines(benchmark::State& state, const Config& config,
                  ArrivalAccounts* accounts = nullptr) {
  const std::vector<std::string_view>& lines = Log().lines;
  DiscardingSink sink;
  NoDirectories owners;
  auto road = std::make_unique<Road>(config, accounts, sink, owners);
  constexpr int64_t kReadBytes = 1 << 20;
  size_t i = 0;
  int64_t bytes = 0;
  int64_t read = 0;
  for (auto _ : state) {
    const std::string_view line = lines[i];
    road->pipeline.ProcessLine(line);
    bytes += static_cast<int64_t>(line.size()) + 1;
    read += static_cast<int64_t>(line.size()) + 1;
    if (read >= kReadBytes) {
      road->pipeline.EndOfRead();
      road->pipeline.BeginRead(true);
      read = 0;
    }
    if (++i == lines.size()) {
      i = 0;
      state.PauseTiming();
      road->pipeline.EndOfRead();
      road = std::make_unique<Road>(config, accounts, sink, owners);
      state.ResumeTiming();
    }
  }
  road->pipeline.EndOfRead();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(bytes);
  state.counters["findings"] = static_cast<double>(sink.saves);
  state.counters["live_transactions"] =
      static_cast<double>(road->pipeline.parser().TransactionCount());
  state.counters["senders"] = static_cast<double>(road->rules.SenderCount());
  state.counters["lookups_per_line"] =
      static_cast<double>(owners.lookups) / static_cast<double>(state.iterations());
  state.counters["accounts"] = static_cast<double>(road->rules.AccountCount());
}

void BM_ProcessLine(benchmark::State& state) { ProcessLines(state, DefaultConfig()); }
BENCHMARK(BM_ProcessLine)->MinTime(5.0);

// The same with account counters on: every counted arrival also counts for its U= user
// or directory owner (the generated log's accounts), with its top lists.
void BM_ProcessLineWithAccounts(benchmark::State& state) {
  Config config = DefaultConfig();
  config.accountHourlyThreshold = 500;
  config.accountMinuteThreshold = 50;
  ProcessLines(state, config);
}
BENCHMARK(BM_ProcessLineWithAccounts)->MinTime(5.0);

// The same road with limits in every scope (1,000 names each, those of the log's
// accounts among them, raised far above their counts) and every arrival attributed to
// its U= account: the cost of the lookups themselves.
class AccountByUser final : public ArrivalAccounts {
 public:
  std::string_view AccountOf(const EmailTransaction& record, FindingKind) override {
    return record.User;
  }
};

void BM_ProcessLineWithLimits(benchmark::State& state) {
  Config config = DefaultConfig();
  std::vector<LimitEntry> entries;
  const ThresholdLimit high{.hourly = 1000000, .minute = 100000};
  for (int n = 0; n < 1000; ++n) {
    const std::string user = fmt::format("mwuser{}", n);
    entries.push_back({LimitScope::kDirectory, "/home/" + user + "/public_html", high});
    entries.push_back({LimitScope::kLogin, fmt::format("user{}@example.com", n), high});
    entries.push_back({LimitScope::kSender, user + "@server.example.com", high});
    entries.push_back({LimitScope::kDomain, fmt::format("d{}.example.com", n), high});
    entries.push_back({LimitScope::kAccount, user, high});
  }
  entries.push_back({LimitScope::kDomain, "example.com", high});
  config.limits = LimitTable(entries);
  AccountByUser accounts;
  ProcessLines(state, config, &accounts);
}
BENCHMARK(BM_ProcessLineWithLimits)->MinTime(5.0);

// For comparison: the line pattern alone, through RE2 with its four groups, and
// through the hand-written scanner that replaces it.
void BM_LinePatternRE2(benchmark::State& state) {
  const std::vector<std::string_view>& lines = Log().lines;
  const RE2& re = testing::LinePatterns::Get().lineRegex;
  size_t i = 0;
  int64_t bytes = 0;
  re2::StringPiece g[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(RE2::PartialMatch(lines[i], re, &g[0], &g[1], &g[2], &g[3]));
    bytes += static_cast<int64_t>(lines[i].size()) + 1;
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_LinePatternRE2);

void BM_LinePatternScanner(benchmark::State& state) {
  const std::vector<std::string_view>& lines = Log().lines;
  size_t i = 0;
  int64_t bytes = 0;
  LineMatch m;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchLine(lines[i], &m));
    bytes += static_cast<int64_t>(lines[i].size()) + 1;
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_LinePatternScanner);

// Heap bytes per live record: the first 300,000 lines of the log (about 50,000
// messages) into a table that is never swept, divided by the records it holds.
void BM_MemoryPerTransaction(benchmark::State& state) {
  const std::vector<std::string_view>& lines = Log().lines;
  for (auto _ : state) {
    BenchClock clock;
    NoRules rules;
    DiscardingWriter writer;
    Logger logger(clock, writer);
    auto parser = std::make_unique<LineParser>(clock, rules, logger);
    const size_t before = HeapInUse();
    for (size_t i = 0; i < 300000; ++i) parser->ProcessLine(lines[i]);
    const size_t after = HeapInUse();
    state.counters["transactions"] = static_cast<double>(parser->TransactionCount());
    state.counters["bytes_per_transaction"] =
        static_cast<double>(after - before) / static_cast<double>(parser->TransactionCount());
  }
}
BENCHMARK(BM_MemoryPerTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap bytes per sender: 100,000 local-relay senders with one counted message each
// (each window then holds storage for 4 events), and with 65 messages each within
// the hour (storage for 128 events in each window).
void BM_MemoryPerSender(benchmark::State& state) {
  const int per_sender = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BenchClock clock;
    DiscardingWriter writer;
    Logger logger(clock, writer);
    Config config = DefaultConfig();
    config.hourlyThreshold = 1000000;
    config.minuteThreshold = 1000000;
    DiscardingSink sink;
    auto rules = std::make_unique<SenderRules>(config, clock, logger, sink);
    EmailTransaction r;
    r.Protocol = "local";
    const size_t before = HeapInUse();
    int message = 0;
    for (int s = 0; s < 100000; ++s) {
      r.Sender = "mwuser" + std::to_string(s) + "@server.example.com";
      for (int k = 0; k < per_sender; ++k) {
        // Each counted message's ID is kept too (what a hold may freeze).
        r.MessageID = fmt::format("1xdPVP-{:06d}-0x", message++ % 1000000);
        rules->CheckThresholds(r);
      }
    }
    const size_t after = HeapInUse();
    state.counters["bytes_per_sender"] =
        static_cast<double>(after - before) / static_cast<double>(rules->SenderCount());
  }
}
BENCHMARK(BM_MemoryPerSender)->Arg(1)->Arg(65)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mw

// One CheckSpamSubject call (decoding, NFKC, confusable skeleton, both pattern forms)
// for a subject that misses every rule, so every pattern runs; the rules call it only at
// half thresholds. Arg 0: plain ASCII; 1: Exim's octal escapes of Cyrillic look-alikes,
// 100 bytes as logged.
void BM_CheckSpamSubject(benchmark::State& state) {
  const std::string subject =
      state.range(0) == 0
          ? std::string("Your monthly statement for account 1234 is now available online")
          : std::string(R"(\320\234\320\276nthly st\320\260t\320\265m\320\265nt r\320\265ady)");
  const std::vector<mw::SpamPattern> none;
  for (auto _ : state) {
    mw::SpamVerdict v = mw::CheckSpamSubject(subject, none);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckSpamSubject)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
