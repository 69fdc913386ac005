#include "analyzer/subject_classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

using Patterns = std::vector<std::shared_ptr<const RE2>>;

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
      // Unicode simple case folding: U+017F LONG S matches s inside a word ...
      {"u\xC5\xBF"
       "dt",
       kCrypto},
      // ... but it is no ASCII word character, so no \b stands before it.
      {"\xC5\xBF"
       "ex",
       ""},
  });
}

TEST(SubjectClassifierTest, UserPatternsComeLastInOrder) {
  RE2::Options options;
  options.set_log_errors(false);
  auto compile = [&](const std::string& p) {
    return std::make_shared<const RE2>("(?i)" + p, options);
  };
  Patterns second_matches = {compile("lunch"), compile("invoice\\s+\\d+")};
  ExpectCases({{"Your invoice  42", kUser}, {"Invoice due", ""}, {"FREE MONEY", kCaps}},
              second_matches);

  // An empty subject never reaches the user patterns, even one matching empty text.
  Patterns empty_match = {compile("^$")};
  ExpectCases({{"", ""}, {"x", ""}}, empty_match);

  // User patterns see invalid bytes as U+FFFD, which `.` matches.
  Patterns dot = {compile("^a.b$")};
  ExpectCases({{"a\xFF"
                "b",
                kUser},
               {"a\xFF\xFF"
                "b",
                ""}},
              dot);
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
