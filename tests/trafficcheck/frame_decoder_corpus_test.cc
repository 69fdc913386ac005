// Replays the fuzzer's corpus (fuzz/corpus/frame_decoder) through the decoder with the
// checks of the fuzz target, so inputs that once found a fault stay covered in every
// plain and sanitizer run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "trafficcheck/address_text.h"
#include "trafficcheck/frame_decoder.h"
#include "trafficcheck/inspect.h"

namespace mw::testing {
namespace {

TEST(FrameDecoderCorpusTest, EveryCorpusInputDecodesWithinBounds) {
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/frame_decoder";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t files = 0, with_tcp = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // An exactly sized heap copy, so a read even one byte past the end is caught by ASan.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    DecodedFrame d = DecodeFrame(std::span<const uint8_t>(copy.get(), bytes.size()));
    SCOPED_TRACE(entry.path().filename().string() + ": " + d.Describe());
    const bool has_ip = d.FirstIPv4() != nullptr || d.FirstIPv6() != nullptr;
    EXPECT_TRUE(d.FirstTcp() == nullptr || has_ip);
    EXPECT_FALSE(d.FirstIPv4() != nullptr && d.FirstIPv6() != nullptr);
    const uint16_t smtp[] = {25};
    (void)smtpAttemptOf(d, WatchedPorts(smtp));
    ++files;
    if (d.FirstTcp() != nullptr) ++with_tcp;
  }
  EXPECT_GE(files, 8u);
  EXPECT_GT(with_tcp, 0u);
}

}  // namespace
}  // namespace mw::testing
