#include "analyzer/subject_classifier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/text_fold.h"

namespace mw {
namespace {

using Patterns = std::vector<SpamPattern>;

// An operator pattern compiled as the configuration compiles it.
SpamPattern Compile(const std::string& p) {
  RE2::Options options;
  options.set_log_errors(false);
  return {std::make_shared<const RE2>("(?i)" + p, options),
          std::make_shared<const RE2>("(?i)" + FoldPatternLiterals(p), options)};
}

struct Case {
  std::string subject;
  std::string label;  // "" = no hit
};

void ExpectCases(const std::vector<Case>& cases, const Patterns& user = {}) {
  for (const Case& c : cases) {
    SpamVerdict v = CheckSpamSubject(c.subject, user);
    EXPECT_EQ(v.hit, !c.label.empty()) << "subject: " << c.subject;
    EXPECT_EQ(std::string(v.label), c.label) << "subject: " << c.subject;
  }
}

const std::string kPharma = "SujectSpam-Pharma Spam : ";
const std::string kLottery = "SujectSpam-Lottery/Scam : ";
const std::string kCrypto = "SujectSpam-Crypto Spam : ";
const std::string kSpaced = "SujectSpam-Obfuscated (Spaced) Text : ";
const std::string kCaps = "SujectSpam-ALL CAPS SHOUTING : ";
const std::string kUser = "SujectSpam-User Specified spam : ";

TEST(SubjectClassifierTest, LabelsHaveTheirExactLengths) {
  EXPECT_EQ(kLabelPharma.size(), 25u);
  EXPECT_EQ(kLabelLottery.size(), 26u);
  EXPECT_EQ(kLabelCrypto.size(), 25u);
  EXPECT_EQ(kLabelSpaced.size(), 38u);
  EXPECT_EQ(kLabelCaps.size(), 31u);
  EXPECT_EQ(kLabelUser.size(), 33u);
}

TEST(SubjectClassifierTest, BuiltInRulesInOrder) {
  ExpectCases({
      {"", ""},
      {"Monthly report", ""},
      {"Buy viagra today", kPharma},
      {"SEX", kPharma},  // the length gate belongs to the capitals test only
      {"OnlinePharmacy deals", kPharma},
      {"online \t pharmacy", kPharma},
      {"Sussex", ""},
      {"Ethernet", ""},
      {"cryptocurrency", ""},
      {"Bitcoin prize inside", kLottery},  // rule 2 beats rule 3 whatever the position
      {"CLAIM YOUR PRIZE NOW", kLottery},  // rule 2 beats the capitals test
      {"You've won", kLottery},
      {"Youve won", kLottery},
      {"youvewon", kLottery},
      {"give away", kLottery},
      {"give - away", kLottery},
      {"give-away", kLottery},
      {"giveaway", kLottery},
      {"Gift Card for you", kLottery},
      {"your BTC wallet", kCrypto},
      {"eth", kCrypto},
      {"f r e e s", kSpaced},
      {"Hello f\tr\te\te\ts!", kSpaced},
      {"f r e e", ""},
      {"f  r e e s", ""},
      {"f r e e 5", ""},
      {"1 2 3 4 5", ""},
      {"f-r-e-e-s", ""},
      {"FREE MONEY", kCaps},  // 10 bytes, 9 letters all upper-case
      {"FREE CASH", ""},      // 9 bytes: below the gate
      {"0123456789", ""},     // no letters
      {"ABCDEFGhij", ""},     // exactly 70 %
      {"ABCDEFGHij", kCaps},  // 80 %
  });
}

TEST(SubjectClassifierTest, UnicodeAndInvalidBytes) {
  ExpectCases({
      // Five upper-case umlauts, two bytes each: 10 bytes, 5 letters, all Lu.
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x84\xC3\x96", kCaps},
      // CJK ideographs are letters without case.
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE4\xBD\xA0\xE5\xA5\xBD", ""},
      // Four 0xFF bytes then six capitals: counted in the length, not as letters.
      {"\xFF\xFF\xFF\xFF"
       "QWRTZP",
       kCaps},
      // The gate counts bytes: a truncated E2 82 and seven capitals are 9 bytes.
      {"\xE2\x82"
       "ABCDEFG",
       ""},
      // Title-case (U+01C5) and ordinal indicators (U+00AA, Lo) are letters, not upper.
      {"ABCDEF\xC7\x85\xC7\x85\xC2\xAA", ""},
      {"ABCDEFGH\xC2\xAA", kCaps},  // 8 of 9 letters upper
      // An invalid byte is not a word character: \b holds beside it, so the word
      // still fires, like beside any other non-word character.
      {"\xFFviagra\xFF", kPharma},
      {"\x80"
       "sex",
       kPharma},
      // ... and it is neither a letter nor white space for the spaced-text rule.
      {"f \xFF r e e s", ""},
      {"a b c d e\xFF", kSpaced},
      // Overlong and surrogate forms are invalid bytes too.
      {"\xE0\x80\x80porn", kPharma},
      {"\xED\xA0\x80 f r e e s", kSpaced},
      // U+017F LONG S is a compatibility form of s: NFKC makes it one, inside a word
      // and at its start alike.
      {"u\xC5\xBF"
       "dt",
       kCrypto},
      {"\xC5\xBF"
       "ex",
       kPharma},
  });
}

TEST(SubjectClassifierTest, UserPatternsComeLastInOrder) {
  Patterns second_matches = {Compile("lunch"), Compile("invoice\\s+\\d+")};
  ExpectCases({{"Your invoice  42", kUser}, {"Invoice due", ""}, {"FREE MONEY", kCaps}},
              second_matches);

  // An empty subject never reaches the user patterns, even one matching empty text.
  Patterns empty_match = {Compile("^$")};
  ExpectCases({{"", ""}, {"x", ""}}, empty_match);

  // User patterns see invalid bytes as U+FFFD, which `.` matches.
  Patterns dot = {Compile("^a.b$")};
  ExpectCases({{"a\xFF"
                "b",
                kUser},
               {"a\xFF\xFF"
                "b",
                ""}},
              dot);
}

TEST(SubjectClassifierTest, DecodesWhatEximEscapes) {
  struct Row {
    std::string logged, decoded;
  };
  const std::vector<Row> rows = {
      {R"(Gl\303\274ck)",
       "Gl\xC3\xBC"
       "ck"},
      {R"(a\nb\tc\rd\be\vf\fg)", "a\nb\tc\rd\be\vf\fg"},
      {R"(\000\377)", std::string("\0\xFF", 2)},
      // Controls as Exim 4.96 writes them (a tab it writes as it is).
      {R"(ctl\001esc\033 del\177)",
       "ctl\x01"
       "esc\x1B del\x7F"},
      {R"(\400\777)", R"(\400\777)"},  // above one byte: kept as written
      {R"(\12 \1)", R"(\12 \1)"},      // Exim writes three digits; fewer are no escape
      {R"(a\)", R"(a\)"},              // a lone backslash at the end
      {R"(\)", R"(\)"},
      {R"(\x41 \q \")", R"(\x41 \q \")"},
      {R"(\\303)", "\\\xC3"},  // the parser already undid \\: the byte follows
  };
  for (const Row& r : rows) EXPECT_EQ(DecodeEximEscapes(r.logged), r.decoded) << r.logged;
}

TEST(SubjectClassifierTest, SubjectsAsWritten) {
  // Subjects as Exim logs them (octal escapes), against the built-in rules and an
  // operator's pattern written in UTF-8.
  const Patterns gluck = {
      Compile("gl\xC3\xBC"
              "ckwunsch")};
  ExpectCases(
      {
          {R"(Gl\303\274ckwunsch zum Geburtstag)", kUser},
          {R"(GL\303\234CKWUNSCH zum Geburtstag)", kUser},  // U+00DC; (?i) as before
          {"Gl\xC3\xBC"
           "ckwunsch",
           kUser},  // raw UTF-8, should the log carry it
          {"Glu\xCC\x88"
           "ckwunsch",
           kUser},                  // decomposed: NFKC composes it
          {"Gluckwunsch", ""},      // a plain u is no u-umlaut
          {R"(Gl\303\274ck)", ""},  // and a part is no match
      },
      gluck);
  ExpectCases({
      // Cyrillic Es, er, ie: one per word.
      {R"(\320\241laim your \321\200riz\320\265)", kLottery},
      // Ukrainian i (U+0456) in viagra; Greek capital Rho for P; Cyrillic o in crypto.
      {"v\xD1\x96"
       "agra",
       kPharma},
      {"\xCE\xA1"
       "rize draw",
       kLottery},
      {R"(cr\321\203pt\320\276)", kCrypto},  // Cyrillic u (looks like y), o
      {"f r \xD0\xB5 \xD0\xB5 s", kSpaced},  // spaced text with Cyrillic ie
      // Full-width letters and digits (NFKC).
      {"\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x81\xEF\xBD\x87\xEF\xBD\x92\xEF\xBD\x81", kPharma},
      {"\xEF\xBC\xA2\xEF\xBC\xB4\xEF\xBC\xA3 now", kCrypto},
      // ASCII look-alikes count as look-alikes: zero for o, rn for m.
      {"crypt0 news", kCrypto},
      {"clairn now", kLottery},
      // Look-alike letters in words no rule names stay misses.
      {R"(M\320\276nthly r\320\265port)", ""},
      {"Sussex w1nter", ""},
      // A folded header's line break, as Exim logs it, is white space again.
      {R"(Claim\n your gift)", kLottery},
      // Escaped controls are white space for the spaced-text rule.
      {R"(f\tr\te\te\ts)", kSpaced},
      // Upper-case Cyrillic, escaped: the capitals test counts decoded letters.
      {R"(\320\241\320\233\320\220\320\224\320\236)", kCaps},
      // Invalid UTF-8 after decoding, out-of-range octal, a lone backslash.
      {R"(\377viagra\377)", kPharma},
      {R"(\303)", ""},
      {R"(\400 prize)", kLottery},
      {R"(prize \)", kLottery},
      {R"(\)", ""},
  });
  // A subject of 100 escaped bytes (Exim's cap), all upper-case Cyrillic Es.
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += R"(\320\241)";
  ExpectCases({{hundred, kCaps}});
}

TEST(SubjectClassifierTest, PatternLiteralsFoldedSyntaxKept) {
  struct Row {
    std::string pattern, folded;
  };
  const std::vector<Row> rows = {
      {"claim", "clai(?:rn)"},
      {R"(\bm+\b)", R"(\b(?:rn)+\b)"},
      {"[Mm]0", "[Mm](?:O)"},  // classes kept; 0 folds to O
      {R"(\x6d\p{Lu}\pL\Qm\E\1)", R"(\x6d\p{Lu}\pL\Qm\E\1)"},
      {"a{1,2}b{x", "a{1,2}b{x"},
      {"(?i:M)(?P<m1>x)(?:y)", "(?i:(?:rn))(?P<m1>x)(?:y)"},
      {"\xEF\xBC\xAD", "(?:rn)"},  // full-width M
      {"\"", R"((?:\'\'))"},
      {"Gl\xC3\xBC", "(?:g)l(?:u\xCC\x88)"},
      {R"(a\)", R"(a\)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FoldPatternLiterals(r.pattern), r.folded) << r.pattern;
  }
  // A folded pattern matches folded text wherever the pattern matched the text; a
  // right single quotation mark folds to the apostrophe.
  RE2 folded("(?i)" + FoldPatternLiterals(R"(\b(claim\s*your|you'?ve\s*won)\b)"));
  ASSERT_TRUE(folded.ok()) << folded.error();
  EXPECT_TRUE(RE2::PartialMatch(FoldForMatching("CLAIM YOUR"), folded));
  EXPECT_TRUE(RE2::PartialMatch(FoldForMatching("You\xE2\x80\x99ve won"), folded));
}

// ASCII is folded through a table of ICU's own skeletons; it must give the bytes of the
// general path: every character, every pair (the skeleton's "rn" for "m" meets its
// neighbours), and random texts over all of ASCII, controls included.
TEST(SubjectClassifierTest, AsciiFoldsAsTheGeneralPathDoes) {
  std::vector<std::string> texts;
  for (int a = 0; a < 128; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 128; ++b) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string t(rng() % 120, ' ');
    for (char& c : t) c = static_cast<char>(rng() % 128);
    texts.push_back(t);
  }
  texts.push_back("Your monthly statement for account 1234 is now available online");
  for (const std::string& t : texts) {
    ASSERT_EQ(FoldForMatching(t), FoldForMatchingByUnicode(t)) << t;
    ASSERT_EQ(Nfkc(t), t);
  }
  // Not ASCII: the general path itself.
  EXPECT_EQ(FoldForMatching("\xD0\xA1LAIM"), FoldForMatchingByUnicode("\xD0\xA1LAIM"));
  EXPECT_EQ(FoldForMatching("CLAIM"), FoldForMatching("\xD0\xA1LAIM"));
}

TEST(SubjectClassifierTest, AggressiveCapsDirectly) {
  EXPECT_FALSE(isAggressiveCaps("ABCDEFGHI"));    // 9 bytes
  EXPECT_TRUE(isAggressiveCaps("ABCDEFGHIJ"));    // 10 bytes
  EXPECT_FALSE(isAggressiveCaps("!!!!!!!!!!!"));  // no letters
  EXPECT_TRUE(isAggressiveCaps("ABCDEFGH ij"));
  EXPECT_FALSE(isAggressiveCaps("ABCDEFG hij"));
  // E2 82 41: U+FFFD U+FFFD U+0041 (decoding resumes at the next byte).
  EXPECT_TRUE(
      isAggressiveCaps("\xE2\x82"
                       "A\xE2\x82"
                       "B\xE2\x82"
                       "C\xE2"));
}

}  // namespace
}  // namespace mw
