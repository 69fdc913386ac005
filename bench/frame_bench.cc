// Decoding plus the pure inspection tests (everything the capture thread does per frame
// besides the read), on one core, over a mix of frames like a busy web and mail host's.
#include <benchmark/benchmark.h>

#include <random>

#include "support/frame_builder.h"
#include "trafficcheck/frame_decoder.h"
#include "trafficcheck/inspect.h"

namespace {

using mw::testing::BuildFrame;
using mw::testing::FrameLayout;

const uint16_t kDefaultPorts[] = {25};
const mw::WatchedPorts kPorts(kDefaultPorts);

std::vector<std::vector<uint8_t>> Mix() {
  struct Kind {
    int weight;  // per mille
    FrameLayout layout;
    bool arp = false;
  };
  FrameLayout data;  // full-size IPv4 TCP segment
  data.tcp_flags = 0x10;
  data.tcp_option_bytes = 12;
  data.payload = 1448;
  data.src_port = 443;
  data.dst_port = 51234;
  FrameLayout ack = data;  // pure ACK
  ack.payload = 0;
  ack.src_port = 51234;
  ack.dst_port = 443;
  FrameLayout data6 = data;
  data6.ipv6 = true;
  data6.payload = 1428;
  FrameLayout ack6 = ack;
  ack6.ipv6 = true;
  FrameLayout udp;
  udp.protocol = 17;
  udp.dst_port = 53;
  udp.payload = 60;
  FrameLayout vlan = data;
  vlan.vlan_tpids = {0x8100};
  vlan.payload = 1444;
  FrameLayout syn443;
  syn443.dst_port = 443;
  FrameLayout synack25;  // inbound mail: SYN+ACK from this host's port 25 (fails the tests)
  synack25.src_port = 25;
  synack25.dst_port = 40512;
  synack25.tcp_flags = 0x12;
  FrameLayout syn25;  // passes the tests
  const Kind kinds[] = {
      {450, data}, {300, ack},   {80, data6},    {60, ack6},    {40, udp},
      {30, vlan},  {20, syn443}, {10, synack25}, {9, {}, true}, {1, syn25},
  };
  std::vector<std::vector<uint8_t>> frames;
  std::mt19937 rng(1);
  for (const Kind& k : kinds) {
    for (int i = 0; i < k.weight; ++i) {
      std::vector<uint8_t> f = BuildFrame(k.layout).bytes;
      if (k.arp) {
        f.resize(60);
        f[12] = 0x08;
        f[13] = 0x06;
      }
      frames.push_back(std::move(f));
    }
  }
  std::shuffle(frames.begin(), frames.end(), rng);
  return frames;
}

void BM_DecodeAndPureTests(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> frames = Mix();
  mw::DecodedFrame frame;
  size_t i = 0, passed = 0, bytes = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = frames[i];
    mw::DecodeFrame(std::span<const uint8_t>(f.data(), f.size()), frame);
    std::optional<mw::SmtpAttempt> a = mw::smtpAttemptOf(frame, kPorts);
    passed += a.has_value();
    bytes += f.size();
    benchmark::DoNotOptimize(a);
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["passed_per_mille"] =
      benchmark::Counter(1000.0 * static_cast<double>(passed) /
                         static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_DecodeAndPureTests);

// The worst case for the capture thread: every frame is a full-size data segment.
void BM_DecodeAndPureTestsFullSizeOnly(benchmark::State& state) {
  FrameLayout data;
  data.tcp_flags = 0x10;
  data.payload = 1440;
  const std::vector<uint8_t> f = BuildFrame(data).bytes;
  mw::DecodedFrame frame;
  for (auto _ : state) {
    mw::DecodeFrame(std::span<const uint8_t>(f.data(), f.size()), frame);
    benchmark::DoNotOptimize(mw::smtpAttemptOf(frame, kPorts));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeAndPureTestsFullSizeOnly);

}  // namespace

BENCHMARK_MAIN();
