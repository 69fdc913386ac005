// Replays the line parser's fuzz corpus (fuzz/corpus/line_parser) through the fuzz
// target's checks, so inputs that once found a fault stay covered in every plain and
// sanitizer run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/line_parser_harness.h"

namespace mw::testing {
namespace {

TEST(LineParserCorpusTest, EveryCorpusInputKeepsTheInvariants) {
  const std::filesystem::path dir =
      std::filesystem::path(MW_SOURCE_DIR) / "fuzz/corpus/line_parser";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exactly sized heap copy, so a read even one byte past the end is caught by ASan.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    EXPECT_EQ(CheckLineParser(std::string_view(copy.get(), bytes.size())), "")
        << entry.path().filename();
    ++files;
  }
  EXPECT_GE(files, 5u);
}

}  // namespace
}  // namespace mw::testing
