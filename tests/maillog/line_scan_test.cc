// The hand-written scanners against the RE2 patterns they replace, over generated
// log lines, mutated lines and random texts from the characters the patterns care
// about. A difference names the line.
#include "maillog/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/exim_log_gen.h"
#include "support/line_patterns.h"
#include "support/pattern_reader.h"

namespace mw {
namespace {

using namespace testing;  // the scanners of the first reading and their patterns

// Turns a text into printable ASCII for the failure messages. The backslash is escaped along with
// the control and high bytes, so two different texts can't come out the same: a lone backslash
// gives \x5C, while the byte FF gives \xFF.
std::string Show(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, the byte FF would be negative, and %02X would print it as FFFFFFFF,
    // too long for buf. As unsigned char it takes two digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Offsets of a span inside `base`, or (npos, 0) for a group that did not take part.
std::pair<size_t, size_t> Span(std::string_view base, re2::StringPiece g) {
  // RE2 leaves a null pointer in a group that took no part, but a group that matched zero bytes
  // points into the text. Testing the size would mix up the two.
  if (g.data() == nullptr) return {std::string_view::npos, 0};
  return {static_cast<size_t>(g.data() - base.data()), g.size()};
}
// The view must point into `base`, since the offset is a plain pointer difference. Comparing
// offset and length also catches a scanner that returns the right bytes from the wrong place, such
// as the second of two equal words.
std::pair<size_t, size_t> Span(std::string_view base, std::string_view g) {
  return {static_cast<size_t>(g.data() - base.data()), g.size()};
}

// Runs the pattern and the scanner on one line; both must agree on whether it matches and then on
// where each of the five fields lies. A failed ASSERT here leaves just this helper, so the caller
// goes on with its next check.
void CheckLine(std::string_view line) {
  const LinePatterns& p = LinePatterns::Get();
  re2::StringPiece g[5];
  const bool want = RE2::PartialMatch(line, p.lineRegex, &g[0], &g[1], &g[2], &g[3], &g[4]);
  LineMatch m;
  const bool got = MatchLine(line, &m);
  ASSERT_EQ(got, want) << Show(line);
  if (!want) return;
  EXPECT_EQ(Span(line, m.time), Span(line, g[0])) << Show(line);
  // The pid is the one group treated as optional. When the pattern has none, the scanner's pid
  // needs only to be empty: its pointer need not lie in the line, so no offset is taken from it.
  if (g[1].data() == nullptr) {
    EXPECT_TRUE(m.pid.empty()) << Show(line);
  } else {
    EXPECT_EQ(Span(line, m.pid), Span(line, g[1])) << Show(line);
  }
  EXPECT_EQ(Span(line, m.id), Span(line, g[2])) << Show(line);
  EXPECT_EQ(Span(line, m.flag), Span(line, g[3])) << Show(line);
  EXPECT_EQ(Span(line, m.rest), Span(line, g[4])) << Show(line);
}

// All matches of the key pattern, each search resuming at the end of the previous
// match with the text before it still visible.
void CheckKV(std::string_view text) {
  const RE2& re = LinePatterns::Get().kvRegex;
  // Each side has its own cursor, moved by its own result. A wrong end in the scanner therefore
  // shows in the span check and again in the searches that follow, instead of being covered up by
  // the pattern's position.
  size_t ref_pos = 0;
  size_t pos = 0;
  while (true) {
    re2::StringPiece g[3];
    const bool want =
        ref_pos <= text.size() && re.Match(text, ref_pos, text.size(), RE2::UNANCHORED, g, 3);
    KVMatch m;
    const bool got = NextKV(text, pos, &m);
    ASSERT_EQ(got, want) << Show(text) << " from " << pos;
    // Both sides agree by now, so this ends the loop after the last pair and also confirms that
    // the scanner finds no extra one.
    if (!want) return;
    EXPECT_EQ(std::make_pair(m.begin, m.end - m.begin), Span(text, g[0])) << Show(text);
    EXPECT_EQ(Span(text, m.key), Span(text, g[1])) << Show(text);
    EXPECT_EQ(Span(text, m.value), Span(text, g[2])) << Show(text);
    // A match at offset 4 that is 3 bytes long makes the next search start at 7. The whole text is
    // passed again instead of a suffix, so offsets stay relative to its start.
    ref_pos = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    pos = m.end;
  }
}

void CheckCwd(std::string_view line) {
  // ContainsCwd is held to a plain search for the four bytes, FindCwd below to the pattern and the
  // directory it captures. They are separate questions, so each has its own reference.
  ASSERT_EQ(ContainsCwd(line), line.find("cwd=") != std::string_view::npos) << Show(line);
  re2::StringPiece g;
  const bool want = RE2::PartialMatch(line, LinePatterns::Get().cwdRegex, &g);
  std::string_view dir;
  const bool got = FindCwd(line, &dir);
  ASSERT_EQ(got, want) << Show(line);
  if (want) {
    EXPECT_EQ(Span(line, dir), Span(line, g)) << Show(line);
  }
}

// The subject steps written directly with the RE2 patterns.
std::string ReferenceSubject(std::string_view rest) {
  const LinePatterns& p = LinePatterns::Get();
  re2::StringPiece key;
  // A missing key gives the empty string, as does a value that its pattern rejects, so callers
  // can't tell these cases from an empty subject.
  if (!p.subjectKeyRegex.Match(rest, 0, rest.size(), RE2::UNANCHORED, &key, 1)) return "";
  // The offset just past the key. It is at most rest.size(), for which substr gives an empty view
  // instead of throwing; the emptiness test below covers that case.
  const size_t at = static_cast<size_t>(key.data() - rest.data()) + key.size();
  const std::string_view after = rest.substr(at);
  const RE2* chosen = &p.wordSubjectRegex;
  // The quote is tested before " for ". With `"x" for r@s` after the key, the quoted pattern is
  // chosen although " for " follows; with `a for b@c` it is the " for " pattern, and with `word
  // rest` the word pattern.
  if (!after.empty() && after[0] == '"') {
    chosen = &p.quotedSubjectRegex;
  } else if (after.find(" for ") != std::string_view::npos) {
    chosen = &p.forSubjectRegex;
  }
  re2::StringPiece g[2];
  // The value has to start right at the end of the key. If the chosen pattern fails there is no
  // second try with another one, so an unclosed quote does not fall back to the word pattern.
  if (!chosen->Match(after, 0, after.size(), RE2::ANCHOR_START, g, 2)) return "";
  return std::string(g[1].data(), g[1].size());
}

void CheckSubject(std::string_view rest) {
  // The result is compared as text, not as a span, because the reference returns a copy. Show
  // keeps different byte strings different, so comparing its output is as strict as comparing the
  // bytes, and a failure stays readable.
  EXPECT_EQ(Show(ScanSubject(rest)), Show(ReferenceSubject(rest))) << Show(rest);
}

void CheckHostIP(std::string_view text) {
  re2::StringPiece g;
  const bool want = RE2::PartialMatch(text, LinePatterns::Get().hostIPRegex, &g);
  std::string_view ip;
  const bool got = FindHostIP(text, &ip);
  ASSERT_EQ(got, want) << Show(text);
  if (want) {
    EXPECT_EQ(Span(text, ip), Span(text, g)) << Show(text);
  }
}

// Every scanner gets the whole text, whether or not it is a log line, so texts without a stamp
// test them too.
void CheckAll(std::string_view text) {
  ASSERT_EQ(HasLogStamp(text), ReadLogStamp(text).size != 0) << Show(text);
  CheckHostIP(text);
  CheckLine(text);
  CheckKV(text);
  CheckCwd(text);
  CheckSubject(text);
  LineMatch m;
  // The rest of a matched line is scanned again as a text of its own. Its first byte now has
  // nothing before it, which can matter to a pattern that looks at the preceding character.
  // CheckLine has already compared this match with the pattern's.
  if (MatchLine(text, &m)) {
    CheckKV(m.rest);
    CheckSubject(m.rest);
    CheckHostIP(m.rest);
  }
}

TEST(LineScanTest, HandPickedCases) {
  // One literal is split after \xFF because the b that follows is a hex digit and would otherwise
  // be read as part of the escape.
  const std::vector<std::string> cases = {
      "",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= a@b.c U=u P=local T=\"x\" for r@s",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x Completed",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x Completedxyz",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x <=Completed",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x <=",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= \t\r\n\f a\nb",
      "2024-05-01 13:45:10 1xdJ64-0006v1-0x Frozen (delivery error message)",
      "2024-05-01 13:45:10 [1234] 1xdJ64-0006v1-0x <= a@b",
      "2024-05-01 13:45:10 +0100 1xdJ64-0006v1-0x <= a@b",
      // +millisec, log_timezone, +pid and their combinations; "-" is an ID character, so
      // a "-hhmm" that no ID follows is the ID itself.
      "2024-05-01 13:45:10.296 1xdJ64-0006v1-0x <= a@b",
      "2024-05-01 13:45:10.296 +0100 [1234] 1xdJ64-0006v1-0x <= a@b",
      "2024-05-01 13:45:10 -0530 [1234] 1xdJ64-0006v1-0x Completed",
      "2024-05-01 13:45:10 -0530 <= a@b",
      "2024-05-01 13:45:10 -0530 -0100 <= a@b",
      "2024-05-01 13:45:10 -0530 [1] <= a@b",
      "2024-05-01 13:45:10.29 1xdJ64 <= a",
      "2024-05-01 13:45:10.2961 1xdJ64 <= a",
      "2024-05-01 13:45:10. 1xdJ64 <= a",
      "2024-05-01 13:45:10.296+0100 1xdJ64 <= a",
      "2024-05-01 13:45:10 +010 1xdJ64 <= a",
      "2024-05-01 13:45:10 +01000 1xdJ64 <= a",
      "2024-05-01 13:45:10 +0100x 1xdJ64 <= a",
      "2024-05-01 13:45:10 +0100",
      "2024-05-01 13:45:10.296",
      "2024-05-01 13:45:10  1xdJ64 <= a",
      "2024-05-01 13:45:10 id ->",
      "2024-05-01 13:45:10 id **x",
      "2024-05-01 13:45:10 id ==",
      "2024-05-01 13:45:1 id <= a",
      "2024-05-01 13:45:10 id_x <= a",
      "2024-05-01 13:45:10 \xFF <= a",
      "2024-05-01 13:45:10 id <= a\xFF"
      "b@x.com H=h\x80 [1.2.3.4]:25 A=x",
      "AB= X=1 xA=2 _B=3 A=\"q\" B=\"unclosed rest C=4",
      "A=1A=2 T=\"a b\" T=x",
      "A=\"\" B=\"\" C=\"",
      "K=\"a\nb\" L=c\nd M=\xFF",
      "cwd= cwd=/x cwd=",
      "xcwd=/home/a b",
      "cwd=\t\xC2\xA0/home/a\xE3\x80\x80 3 args",
      "T=",
      "T= x",
      "T=\"",
      "T=\"a",
      "T=\"a\"b\"",
      "T=\"a\nb\"",
      "xT=nope T=yes",
      "_T=a",
      "1T=a",
      "-T=a",
      "T=a for b",
      "T=a for b@c",
      "T=a for @c",
      "T=a for x@",
      "T=a for b for c@d",
      "T=a\n for b@c",
      "T=a for b\n@c",
      "T= for for x@y",
      "T=a  for b@c for d@e",
      "T=word\xFF rest",
      "T=\xFF for a@b",
      "H=(x) [1.2.3.4]:25 P=esmtpsa A=login:x",
      "H=(x) [1.2.3.4]:25 P=esmtpsa",
      "H=[a[b]:1 A=x",
      "H=x [::1]:9\tA=y",
      "H=x [::1]:9\nA=y",
      "H=x\n[::1]:9 A=y",
      "H=[a\nb]:1 A=x",
      "H=[]:1 A=x [b]:2 A=y",
      "H=[a]:x [b]:2\tA=",
      "H=[a]:1A= [b]:2 A=",
      "H=x\nH=[a]:1 A=",
      "H=[a]:1\n A=",
      "H=[a]:1 \nA=",
      "H=[a:1 A=",
      "XH=[v]:0 A=",
      "H=[[a]]:1 A=",
      "H=[a]:1 H=[b]:2 A=",
      "H= [a] [b]:3 A= H=[c]:4 A=",
  };
  for (const std::string& c : cases) CheckAll(c);
  // "cwd=" at every offset of texts around the 16-byte block size, and split at the end.
  for (size_t len = 4; len < 40; ++len) {
    for (size_t at = 0; at + 4 <= len; ++at) {
      std::string t(len, 'x');
      // Four bytes replace four, so the length stays `len`. With len 20 and at 14 the key covers
      // bytes 14 to 17 and straddles the boundary at 16.
      t.replace(at, 4, "cwd=");
      CheckCwd(t);
      // Cuts the text just before the equals sign, so it ends in "cwd" and must not be found. With
      // at 14 that leaves 17 bytes, the last of them beyond the first block.
      CheckCwd(t.substr(0, at + 3));
    }
  }
}

// The stamp is read a word at a time: every byte value at every place of each stamp
// form, where a word's digit and separator tests could pass a byte they should not.
TEST(LineScanTest, EveryByteAtEveryPlaceOfTheStamp) {
  for (const std::string base : {"2024-05-01 13:45:10 id-1 <= a@b.example U=x",
                                 "2024-05-01 13:45:10.296 id-1 <= a@b.example",
                                 "2024-05-01 13:45:10 +0100 id-1 => a@b.example",
                                 "2024-05-01 13:45:10.296 -0530 [42] id-1 Completed"}) {
    // In the longest form the milliseconds fill bytes 19 to 22, the zone 24 to 28, and the pid's
    // bracket is byte 30, so 32 places reach into every optional part.
    for (size_t at = 0; at < 32 && at < base.size(); ++at) {
      // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
      // not end.
      for (int b = 0; b < 256; ++b) {
        std::string line = base;
        line[at] = static_cast<char>(b);
        CheckLine(line);
        const LogStamp st = ReadLogStamp(line);
        const LogStamp whole = ReadLogStamp(base);
        ASSERT_EQ(HasLogStamp(line), st.size != 0) << Show(line);
        // Within "YYYY-MM-DD HH:MM:SS" the stamp stands exactly while the byte keeps its
        // class: a digit where a digit was, else the separator itself.
        if (at < 19) {
          // Only the class of the byte counts, not the range of the number: turning 13:45:10 into
          // 13:45:90 keeps the stamp at its full size, while a letter or a changed colon brings
          // the size to 0.
          const bool keeps = IsDigitByte(base[at]) ? IsDigitByte(line[at]) : line[at] == base[at];
          ASSERT_EQ(st.size, keeps ? whole.size : 0) << Show(line);
        }
      }
    }
  }
}

TEST(LineScanTest, GeneratedAndMutatedLines) {
  // Fixed seeds, with plain remainders of the generator's output, repeat the same edits on each
  // run, so a failing line can be reproduced.
  testing::EximLogGenerator gen(7);
  const std::vector<std::string> lines = gen.Lines(20000);
  std::mt19937 rng(11);
  static const char kSpecial[] =
      " \t\n\r\f\"=<>|-*[]:@_TAHPUScwdCompleted0123456789\xFF\x80\xC2\xA0";
  // The size less one leaves out the terminating zero byte of the literal.
  auto special = [&] { return kSpecial[rng() % (sizeof kSpecial - 1)]; };
  // Exim's other stamp forms: +millisec, log_timezone and +pid, alone and together.
  auto restamp = [&](std::string line) {
    // Lines without a space at byte 19 stay as they are; this also guarantees that the insert
    // positions 19 and 20 exist.
    if (line.size() < 20 || line[19] != ' ') return line;
    const unsigned form = rng() % 8;
    // The parts go in from right to left, so that each insert leaves the next position valid. For
    // form 7 the pid is placed after the space at 19, then the zone before that space, then the
    // milliseconds before the zone, giving `10.296 +0100 [42] id`.
    if (form & 4) line.insert(20, "[" + std::to_string(rng() % 99999) + "] ");
    if (form & 2) line.insert(19, rng() % 2 ? " +0100" : " -0530");
    if (form & 1) line.insert(19, ".296");
    return line;
  };
  for (const std::string& generated : lines) {
    const std::string line = restamp(generated);
    CheckAll(line);
    // Three mutations per line: replace, insert and delete bytes at random places.
    for (int round = 0; round < 3; ++round) {
      // Each round starts from the unmutated line, so edits add up within a round, one to four of
      // them, but not across rounds.
      std::string m = line;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Deletions can use up a short line, and a remainder by a size of zero would be undefined,
      // so the edits stop once it is empty.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0:
            m[at] = special();
            break;
          case 1:
            m.insert(m.begin() + static_cast<ptrdiff_t>(at), special());
            break;
          default:
            // Removes one to three bytes; near the end of the line erase stops at the last byte.
            m.erase(at, 1 + rng() % 3);
            break;
        }
      }
      CheckAll(m);
    }
  }
}

TEST(LineScanTest, RandomTextsOverThePatternAlphabet) {
  std::mt19937 rng(5);
  // Whole tokens stand beside single characters, so keys, stamps and brackets turn up often, and
  // fragments can also join into tokens, as "]" and ":25" do.
  static const std::vector<std::string> kPieces = {" ",
                                                   "\t",
                                                   "\n",
                                                   "\"",
                                                   "=",
                                                   "T=",
                                                   "A=",
                                                   "H=",
                                                   "P=",
                                                   "U=",
                                                   "X=",
                                                   "a",
                                                   "Z",
                                                   "_",
                                                   "1",
                                                   "@",
                                                   "[",
                                                   "]",
                                                   ":",
                                                   ":25",
                                                   " for ",
                                                   "for",
                                                   "cwd=",
                                                   "\xFF",
                                                   "\xC2\xA0",
                                                   "<=",
                                                   "=>",
                                                   "Completed",
                                                   "2024-05-01 13:45:10 ",
                                                   "2024-05-01 13:45:10.296 ",
                                                   "2024-05-01 13:45:10 -0100 ",
                                                   " +0100 ",
                                                   ".123",
                                                   "[42] ",
                                                   "id-1 ",
                                                   "-",
                                                   "*",
                                                   "]:",
                                                   "[x]:1",
                                                   " A=",
                                                   "H=("};
  for (int i = 0; i < 60000; ++i) {
    std::string s;
    // Half of the texts start with a stamp and an ID, which makes a full line match, and with it
    // the second pass over the rest in CheckAll, far more frequent than chance would.
    if (rng() % 2 == 0) s = "2024-05-01 13:45:10 id-1 ";
    // Zero to 13 pieces, so the empty text and the bare prefix come up as well.
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) s += kPieces[rng() % kPieces.size()];
    CheckAll(s);
  }
}

}  // namespace
}  // namespace mw
