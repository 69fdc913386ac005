// libFuzzer target for the line parser with the real rules behind it: any byte string
// is a piece of Exim log. Built by CMake (MW_FUZZ) and run by fuzz/run-fuzz; its corpus
// is replayed by the unit tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/line_parser_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure =
      mw::testing::CheckLineParser(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
