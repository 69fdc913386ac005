// libFuzzer target for the frame decoder: any byte string is a frame. Built and run by
// fuzz/run-fuzz; its corpus is replayed by the unit tests.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "trafficcheck/address_text.h"
#include "trafficcheck/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mw::DecodedFrame frame = mw::DecodeFrame(std::span<const uint8_t>(data, size));
  // What the inspection relies on: TCP only below an IP layer, at most one IP layer kind.
  const bool has_ip = frame.FirstIPv4() != nullptr || frame.FirstIPv6() != nullptr;
  if (frame.FirstTcp() != nullptr && !has_ip) std::abort();
  if (frame.FirstIPv4() != nullptr && frame.FirstIPv6() != nullptr) std::abort();
  if (frame.layers().size() > mw::DecodedFrame::kMaxLayers) std::abort();
  if (const mw::IPv6Layer* v6 = frame.FirstIPv6()) {
    if (mw::FormatIPv6(v6->src).empty()) std::abort();
  }
  (void)frame.Describe();
  return 0;
}
