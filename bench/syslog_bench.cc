// Cost of reading Exim's lines out of a syslog file (SyslogLineSink) in front of the
// parser: per syslog line, on the parser benchmark's generated Exim log turned into
// rsyslog's file formats (Exim's tag with a process number, entries over 870 bytes in
// Exim's numbered parts, one other program's line after every fourth Exim line). The
// sink hands Exim's lines to a sink that only looks at them, so the figure is the
// sink's own cost on top of the parser's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "maillog/syslog_lines.h"
#include "support/exim_log_gen.h"

namespace mw {
namespace {

constexpr size_t kEximLines = 250000;

struct SyslogFile {
  std::string text;
  std::vector<std::string_view> lines;
  size_t eximLines = 0;
};

// `prefix`: the syslog stamp and host, before the tag.
SyslogFile Make(const std::string& prefix) {
  SyslogFile f;
  int pid = 20000;
  size_t n = 0;
  for (const std::string& line : testing::EximLogGenerator(42).Lines(kEximLines)) {
    const std::string tag = prefix + "exim[" + std::to_string(pid++ % 30000 + 1000) + "]: ";
    if (line.size() <= 870) {
      f.text += tag + line + "\n";
    } else {
      const size_t parts = (line.size() + 869) / 870;
      for (size_t i = 0; i < parts; ++i) {
        f.text += tag + "[" + std::to_string(i + 1) + "/" + std::to_string(parts) + "] " +
                  line.substr(i * 870, 870) + "\n";
      }
    }
    ++f.eximLines;
    if (++n % 4 == 0) f.text += prefix + "dovecot: imap-login: Login: user=<a@b.example>\n";
  }
  std::string_view rest = f.text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    f.lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  return f;
}

class Looking final : public LineSink {
 public:
  void ProcessLine(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    ++lines;
  }
  int64_t lines = 0;
};

void Run(benchmark::State& state, const SyslogFile& file) {
  Looking next;
  SyslogLineSink sink(next);
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    sink.ProcessLine(file.lines[i]);
    bytes += static_cast<int64_t>(file.lines[i].size()) + 1;
    if (++i == file.lines.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(bytes);
  state.counters["exim_lines_out"] = static_cast<double>(next.lines);
  state.counters["dropped_parts"] = static_cast<double>(sink.counts().droppedParts);
  state.counters["duplicates"] = static_cast<double>(sink.counts().duplicates);
}

void BM_SyslogTraditional(benchmark::State& state) {
  static const SyslogFile file = Make("Dec 15 19:05:27 mail.hosting.example.com ");
  Run(state, file);
}
BENCHMARK(BM_SyslogTraditional)->MinTime(3.0);

void BM_SyslogRfc3339(benchmark::State& state) {
  static const SyslogFile file = Make("2026-12-15T19:05:27.123456+01:00 mail.hosting.example.com ");
  Run(state, file);
}
BENCHMARK(BM_SyslogRfc3339)->MinTime(3.0);

}  // namespace
}  // namespace mw

BENCHMARK_MAIN();
