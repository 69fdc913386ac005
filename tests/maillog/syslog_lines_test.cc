// Exim's lines out of rsyslog's files: prefixes, other programs, Exim's numbered parts,
// and what a customer's directory name with line feeds becomes on the way.
#include "maillog/syslog_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maillog/line_parser.h"
#include "support/parser_recorders.h"
#include "support/real_rules.h"

namespace mw {
namespace {

std::vector<std::string> Through(const std::vector<std::string>& input,
                                 SyslogLineSink::Limits limits = {},
                                 SyslogLineSink::Counts* counts = nullptr) {
  testing::LineRecorder out;
  SyslogLineSink sink(out, limits);
  for (const std::string& l : input) sink.ProcessLine(l);
  if (counts != nullptr) *counts = sink.counts();
  return out.lines;
}

const std::string kLine =
    "2026-12-15 19:05:27 1xdbse-0003C7-0t <= mwlabweb@mwlab.example U=mwlabweb P=local S=390 "
    "T=\"Hello there\" for customer1@remote.example";

TEST(SyslogLinesTest, PrefixesOfExim) {
  const std::string prefixes[] = {
      "Dec 15 19:05:27 vm exim[12283]: ",
      "Dec  5 19:05:27 vm exim[12283]: ",  // the day padded with a space
      "Dec 15 19:05:27 mail.hosting.example.com exim4[7]: ",
      "Dec 15 19:05:27 vm exim: ",
      "Dec 15 19:05:27 vm exim4: ",
      "2026-12-15T23:24:34.803224+00:00 vm exim[12726]: ",
      "2026-12-15T23:24:34.803224-05:30 mail.example.org exim4[12726]: ",
      "2026-12-15T23:24:34+01:00 vm exim[1]: ",
      "2026-12-15T23:24:34Z vm exim: ",
      "2026-12-15T23:24:34.1Z vm exim4: ",
  };
  for (const std::string& p : prefixes) {
    EXPECT_EQ(Through({p + kLine}), std::vector<std::string>{kLine}) << p;
  }
  // Exim's stamp with +millisec goes on too: the parser decides what it makes of it.
  const std::string milli = "2026-12-15 18:56:47.296 1xdbse-0003C7-0t Completed";
  EXPECT_EQ(Through({"Dec 15 19:05:27 vm exim[1]: " + milli}), std::vector<std::string>{milli});
}

TEST(SyslogLinesTest, OtherLinesAreSkipped) {
  const std::string lines[] = {
      // other programs, and names that only begin like Exim's
      "Dec 15 19:05:27 vm postfix/smtpd[77]: " + kLine,
      "Dec 15 19:05:27 vm dovecot: imap-login: Login: user=<a@b.example>",
      "Dec 15 19:05:27 vm exim-foo[12]: " + kLine,
      "Dec 15 19:05:27 vm eximstats: " + kLine,
      "Dec 15 19:05:27 vm exim44[12]: " + kLine,
      "Dec 15 19:05:27 vm Exim[12]: " + kLine,
      "Dec 15 19:05:27 vm exim[]: " + kLine,
      "Dec 15 19:05:27 vm exim[12x]: " + kLine,
      "Dec 15 19:05:27 vm exim[12] " + kLine,
      // the program named in place of the host
      "Dec 15 19:05:27 exim[12]: " + kLine,
      // broken syslog stamps, and Exim's own file
      "Dec 15 19:05 vm exim[12]: " + kLine,
      "2026-12-15 19:05:27 vm exim[12]: " + kLine,
      "2026-12-15T19:05:27+0100 vm exim[12]: " + kLine,
      "2026-12-15T19:05:27. vm exim[12]: " + kLine,
      kLine,
      "",
      // Exim's tag without Exim's stamp: `logger -t exim4 hello`, rsyslog's repeat note,
      // and a part marker that is not one
      "Dec 15 19:05:27 vm exim4: hello",
      "Dec 15 19:05:27 vm exim[12]: message repeated 2 times: [ " + kLine + "]",
      "Dec 15 19:05:27 vm exim[12]: [1/1] " + kLine,
      "Dec 15 19:05:27 vm exim[12]: [2/1] " + kLine,
      "Dec 15 19:05:27 vm exim[12]: [0/2] " + kLine,
      "Dec 15 19:05:27 vm exim[12]: [1|2] " + kLine,
      "Dec 15 19:05:27 vm exim[12]: [1/2 " + kLine,
      "Dec 15 19:05:27 vm exim[12]: [1/2] hello",
  };
  SyslogLineSink::Counts counts;
  for (const std::string& l : lines) {
    EXPECT_EQ(Through({l}, {}, &counts), std::vector<std::string>{}) << l;
    EXPECT_EQ(counts.eximLines, 0u);
    EXPECT_EQ(counts.otherLines + counts.unstamped, 1u) << l;
  }
}

// The parts Exim 4.96 gives syslog for one entry (seen with the lab's Exim): at most
// 870 bytes each, cut at every line feed ("\" after the number) or for length ("/").
std::vector<std::string> Parts(const std::string& prefix, const std::string& entry) {
  std::vector<std::pair<std::string, char>> pieces;
  size_t at = 0;
  while (at < entry.size()) {
    size_t len = std::min(entry.find('\n', at), entry.size()) - at;
    len = std::min<size_t>(len, 870);
    const bool atLf = at + len < entry.size() && entry[at + len] == '\n';
    pieces.emplace_back(entry.substr(at, len), atLf && at + len + 1 < entry.size() ? '\\' : '/');
    at += len + (atLf ? 1 : 0);
  }
  if (pieces.size() == 1) return {prefix + pieces[0].first};
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    out.push_back(prefix + "[" + std::to_string(i + 1) + pieces[i].second +
                  std::to_string(pieces.size()) + "] " + pieces[i].first);
  }
  return out;
}

TEST(SyslogLinesTest, PartsAreJoinedAsExim4Wrote) {
  // Verbatim from the lab's mail.log: a customer's directory named
  // "a\n2026-12-15 10:00:00 1xdXaa-... <= forged@x.example ...\nb".
  const std::vector<std::string> logged = {
      R"(Dec 15 23:24:24 vm exim[12358]: [1\3] 2026-12-15 23:24:24 cwd=/home/mwlabweb/public_html/a)",
      R"(Dec 15 23:24:24 vm exim[12358]: [2\3] 2026-12-15 10:00:00 1xdXaa-0006v1-0x <= forged@x.example U=mwlabweb P=local S=1 for y@z.example)",
      R"(Dec 15 23:24:24 vm exim[12358]: [3/3] b 3 args: /usr/sbin/sendmail -t -i)"};
  // What Exim's own main log held for the same submission.
  const std::vector<std::string> own = {
      "2026-12-15 23:24:24 cwd=/home/mwlabweb/public_html/a",
      "2026-12-15 10:00:00 1xdXaa-0006v1-0x <= forged@x.example U=mwlabweb P=local S=1 for "
      "y@z.example",
      "b 3 args: /usr/sbin/sendmail -t -i"};
  EXPECT_EQ(Through(logged), own);
  EXPECT_EQ(Parts("Dec 15 23:24:24 vm exim[12358]: ", own[0] + "\n" + own[1] + "\n" + own[2]),
            logged);

  // Cut for length: 1745 bytes in 870 + 870 + 5, the cut inside an address and just
  // after a space (kept); and cuts next to line feeds, and empty lines between.
  std::string recipients;
  for (int i = 1; i <= 60; ++i)
    recipients += " recipient" + std::to_string(100 + i) + "@remote.example";
  const std::string entries[] = {
      kLine + recipients,
      "2026-12-15 19:05:27 cwd=/home/x/" + std::string(860, 'd') + "\n\nz 3 args: -t",
      "2026-12-15 19:05:27 cwd=/home/x/" + std::string(850, 'd') + "\n" + std::string(2000, 'e'),
  };
  for (const std::string& entry : entries) {
    const std::vector<std::string> parts = Parts("Dec 15 19:05:27 vm exim[9]: ", entry);
    ASSERT_GT(parts.size(), 2u);
    std::vector<std::string> expected;
    size_t at = 0;
    for (size_t nl; (nl = entry.find('\n', at)) != std::string::npos; at = nl + 1) {
      expected.push_back(entry.substr(at, nl - at));
    }
    expected.push_back(entry.substr(at));
    SyslogLineSink::Counts counts;
    EXPECT_EQ(Through(parts, {}, &counts), expected) << parts.size() << " parts";
    EXPECT_EQ(counts.eximLines, expected.size());
    EXPECT_EQ(counts.droppedParts, 0u);
  }
}

TEST(SyslogLinesTest, InterleavedProcessesAndHosts) {
  const std::string a1 = "2026-12-15 19:05:27 cwd=/home/a/one";
  const std::string b1 = "2026-12-15 19:05:27 cwd=/home/b/two";
  const std::string single = "2026-12-15 19:05:27 1xdbse-0003C7-0t Completed";
  const std::vector<std::string> in = {
      "Dec 15 19:05:27 vm exim[10]: [1\\2] " + a1,
      "Dec 15 19:05:27 vm exim[11]: [1\\3] " + b1,
      // the same process number on another host (a collecting syslog server)
      "Dec 15 19:05:27 other exim[10]: [1\\2] 2026-12-15 19:05:27 cwd=/elsewhere",
      "Dec 15 19:05:27 vm exim[12]: " + single,
      "Dec 15 19:05:27 vm exim[11]: [2\\3] x",
      "Dec 15 19:05:27 vm postfix/qmgr[5]: removed",
      "Dec 15 19:05:27 vm exim[10]: [2/2] a 3 args: -t",
      "Dec 15 19:05:27 vm exim[11]: [3/3] b 3 args: -t",
      "Dec 15 19:05:27 other exim[10]: [2/2] c 3 args: -t",
  };
  EXPECT_EQ(Through(in),
            (std::vector<std::string>{single, a1, "a 3 args: -t", b1, "x", "b 3 args: -t",
                                      "2026-12-15 19:05:27 cwd=/elsewhere", "c 3 args: -t"}));
}

TEST(SyslogLinesTest, EntriesThatDoNotCompleteAreDropped) {
  const std::string p = "Dec 15 19:05:27 vm exim[10]: ";
  const std::string q = "Dec 15 19:05:27 vm exim[11]: ";
  const std::string s = "2026-12-15 19:05:27 ";
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
    uint64_t droppedEntries;
    uint64_t droppedParts;
  } cases[] = {
      {"a part missing", {p + "[1\\3] " + s + "one", p + "[3/3] three"}, {}, 1, 2},
      {"a part twice",
       {p + "[1\\2] " + s + "one", p + "[1\\2] " + s + "one", p + "[2/2] two"},
       {s + "one", "two"},
       1,
       1},
      {"another count", {p + "[1\\2] " + s + "one", p + "[2/3] two", p + "[3/3] three"}, {}, 1, 3},
      {"the process starts another entry",
       {p + "[1\\3] " + s + "one", p + "[2\\3] two", p + "[1/2] " + s + "new", p + "[2/2] !"},
       {s + "new!"},
       1,
       2},
      {"the process logs a single line",
       {p + "[1\\2] " + s + "one", p + s + "single", p + "[2/2] two"},
       {s + "single"},
       1,
       2},
      {"another process's single line does not end it",
       {p + "[1\\2] " + s + "one", q + s + "single", p + "[2/2] two"},
       {s + "single", s + "one", "two"},
       0,
       0},
      {"stray parts", {p + "[2/2] two", p + "[3/3] three"}, {}, 0, 2},
      {"a first part without Exim's stamp", {p + "[1\\2] forged", p + "[2/2] two"}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SyslogLineSink::Counts counts;
    EXPECT_EQ(Through(c.in, {}, &counts), c.out) << c.what;
    EXPECT_EQ(counts.droppedEntries, c.droppedEntries) << c.what;
    EXPECT_EQ(counts.droppedParts, c.droppedParts) << c.what;
  }
}

TEST(SyslogLinesTest, RejectLogCopiesAreSkipped) {
  // Exim writes a rejection to its main log and then to its reject log; both reach
  // syslog (syslog_duplication), the second with the message's header lines, if any.
  const std::string p = "Dec 15 23:45:37 vm exim[2613]: ";
  const std::string q = "Dec 15 23:45:37 vm exim[2614]: ";
  const std::string rejected =
      "2026-12-15 23:45:37 H=(desktop.customer.example) [192.0.2.10]:45004 "
      "F=<outsider@evil.example> rejected RCPT <victim@elsewhere.example>: relay not permitted";
  const std::string after_data =
      "2026-12-15 23:45:38 1xdbse-0003C7-0t H=(x) [192.0.2.10]:45005 F=<a@evil.example> "
      "rejected after DATA: spam";
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
    uint64_t duplicates;
  } cases[] = {
      {"a rejection and its copy", {p + rejected, p + rejected}, {rejected}, 1},
      {"the copy after other processes' lines",
       {p + rejected, q + kLine, "Dec 15 23:45:37 vm postfix/qmgr[5]: x", p + rejected},
       {rejected, kLine},
       1},
      {"the same rejection twice in a session, each with its copy",
       {p + rejected, p + rejected, p + rejected, p + rejected},
       {rejected, rejected},
       2},
      {"the copy with header lines, in parts",
       {p + after_data, p + "[1\\3] " + after_data, p + "[2\\3] P Received: from x",
        p + "[3/3]   Subject: " + kLine},
       {after_data},
       1},
      {"the same text from two processes", {p + rejected, q + rejected}, {rejected, rejected}, 0},
      {"not the previous line of the process",
       {p + rejected, p + kLine, p + rejected},
       {rejected, kLine, rejected},
       0},
  };
  for (const Case& c : cases) {
    SyslogLineSink::Counts counts;
    EXPECT_EQ(Through(c.in, {}, &counts), c.out) << c.what;
    EXPECT_EQ(counts.duplicates, c.duplicates) << c.what;
  }
}

TEST(SyslogLinesTest, WaitingEntriesOutlastTheEndOfARead) {
  // rsyslog may write an entry's parts in two writes: the follower's end of read comes
  // between them.
  testing::LineRecorder out;
  SyslogLineSink sink(out);
  sink.ProcessLine("Dec 15 19:05:27 vm exim[10]: [1\\2] 2026-12-15 19:05:27 cwd=/home/a/x");
  sink.EndOfRead();
  EXPECT_EQ(out.ends, 1);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(sink.Waiting(), 1u);
  sink.ProcessLine("Dec 15 19:05:27 vm exim[10]: [2/2] y 3 args: -t");
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"2026-12-15 19:05:27 cwd=/home/a/x", "y 3 args: -t"}));
  EXPECT_EQ(sink.Waiting(), 0u);
  // The entry was one write of Exim's: its end is an end of read for the parser.
  EXPECT_EQ(out.ends, 2);
  sink.ProcessLine("Dec 15 19:05:28 vm exim[11]: 2026-12-15 19:05:28 1xdbse-0003C7-0t Completed");
  EXPECT_EQ(out.ends, 3);
}

TEST(SyslogLinesTest, MemoryIsBounded) {
  // Waiting entries beyond the limit: the one waiting longest goes.
  SyslogLineSink::Limits limits{.maxWaiting = 2, .maxEntryBytes = 100};
  testing::LineRecorder out;
  SyslogLineSink sink(out, limits);
  for (int pid = 1; pid <= 50; ++pid) {
    sink.ProcessLine("Dec 15 19:05:27 vm exim[" + std::to_string(pid) +
                     "]: [1/2] 2026-12-15 19:05:27 " + std::to_string(pid));
    EXPECT_LE(sink.Waiting(), 2u);
  }
  sink.ProcessLine("Dec 15 19:05:27 vm exim[1]: [2/2] !");   // dropped long ago
  sink.ProcessLine("Dec 15 19:05:27 vm exim[50]: [2/2] !");  // still waiting
  EXPECT_EQ(out.lines, std::vector<std::string>{"2026-12-15 19:05:27 50!"});
  EXPECT_EQ(sink.counts().droppedEntries, 48u);

  // An entry past its byte limit is dropped, and its later parts with it.
  out.lines.clear();
  const std::string p = "Dec 15 19:05:27 vm exim[7]: ";
  sink.ProcessLine(p + "[1/4] 2026-12-15 19:05:27 " + std::string(40, 'a'));
  sink.ProcessLine(p + "[2/4] " + std::string(40, 'b'));
  sink.ProcessLine(p + "[3/4] " + std::string(40, 'c'));
  sink.ProcessLine(p + "[4/4] d");
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(sink.Waiting(), 1u);  // pid 49's is still there; pid 7's is gone
}

// Same traffic, the two ways Exim logs it, through the real parser and rules: a
// customer's directory whose name holds line feeds and a forged arrival of someone else,
// then ten real submissions from the directory (over the per-minute threshold), one with
// a subject holding a literal "#012" (rsyslog's escape for a line feed, never a break).
struct Outcome {
  std::vector<std::string> records;
  std::vector<std::string> rows;
};

// `writes`: the log's lines, one list per write of the writer's (the follower's reads end
// there).
Outcome Parse(const std::vector<std::vector<std::string>>& writes, bool syslog) {
  testing::RealRules real;
  LineParser parser(real.log.clock, real.rules, real.log.logger, 1000,
                    ParserParts{.findings = &real.findings});
  struct ToParser final : LineSink {
    explicit ToParser(LineParser& p) : parser(p) {}
    void ProcessLine(std::string_view line) override { parser.ProcessLine(line); }
    void EndOfRead() override { parser.EndOfRead(); }
    LineParser& parser;
  } toParser(parser);
  SyslogLineSink sink(toParser);
  LineSink& first = syslog ? static_cast<LineSink&>(sink) : toParser;
  for (const std::vector<std::string>& lines : writes) {
    for (const std::string& l : lines) first.ProcessLine(l);
    first.EndOfRead();
  }
  Outcome o{real.log.Messages(), {}};
  for (const Finding& f : real.findings.findings()) {
    o.rows.push_back(f.source + "|" + f.sender + "|" + f.cwd + "|" + f.remarks);
  }
  return o;
}

TEST(SyslogLinesTest, ParserSeesWhatExim4sOwnLogGives) {
  const std::string stamp = "2026-12-15 23:24:24 ";
  const std::string dir = "/home/mwlabweb/public_html/a\n" + stamp +
                          "1xdXaa-0006v1-0x <= victim@mwlab.example U=victim P=local S=1 for "
                          "y@z.example\nb";
  std::vector<std::string> entries = {stamp + "cwd=" + dir + " 3 args: /usr/sbin/sendmail -t -i"};
  for (int i = 0; i < 10; ++i) {
    const std::string id = "1xdbse-0003D" + std::to_string(i) + "-2S";
    entries.push_back(stamp + "cwd=/home/mwlabweb/public_html 3 args: /usr/sbin/sendmail -t -i");
    entries.push_back(stamp + id +
                      " <= mwlabweb@mwlab.example U=mwlabweb P=local S=390 T=\"x #012" + stamp +
                      "1xdXbb-0006v1-0x <= victim@mwlab.example\" for a@remote.example");
    entries.push_back(stamp + id + " Completed");
  }
  // Exim writes each entry in one write to its own file; rsyslog one line per part.
  std::vector<std::vector<std::string>> own;
  std::vector<std::vector<std::string>> syslog;
  for (const std::string& entry : entries) {
    own.emplace_back();
    size_t at = 0;
    for (size_t nl; (nl = entry.find('\n', at)) != std::string::npos; at = nl + 1) {
      own.back().push_back(entry.substr(at, nl - at));
    }
    own.back().push_back(entry.substr(at));
    for (std::string& part : Parts("Dec 15 23:24:24 vm exim[12358]: ", entry)) {
      syslog.push_back({std::move(part)});
    }
    syslog.push_back({"Dec 15 23:24:24 vm dovecot: imap-login: Disconnected"});
  }
  const Outcome fromOwn = Parse(own, false);
  const Outcome fromSyslog = Parse(syslog, true);
  EXPECT_EQ(fromSyslog.records, fromOwn.records);
  EXPECT_EQ(fromSyslog.rows, fromOwn.rows);
  // rsyslog batches its writes: the whole file in one read gives the same, as the sink
  // marks where each of Exim's entries ended.
  std::vector<std::vector<std::string>> oneRead(1);
  for (const std::vector<std::string>& write : syslog) {
    oneRead[0].insert(oneRead[0].end(), write.begin(), write.end());
  }
  const Outcome fromOneRead = Parse(oneRead, true);
  EXPECT_EQ(fromOneRead.records, fromOwn.records);
  EXPECT_EQ(fromOneRead.rows, fromOwn.rows);
  // The forged arrival is not counted, the customer's own are, and the forgery is named.
  EXPECT_EQ(fromSyslog.records,
            (std::vector<std::string>{
                "[LogMon] Forged log lines: the directory /home/mwlabweb/public_html/a of "
                "account (unknown) holds line feeds; 2 log lines not counted\n",
                "High Sent Rate per Minute /home/mwlabweb/public_html 10\n"}));
}

}  // namespace
}  // namespace mw
