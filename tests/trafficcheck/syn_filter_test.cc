// The kernel filter against the decoder. Every frame goes through the real kernel's BPF
// interpreter (the program attached to a Unix datagram socket, which drops a rejected
// datagram) and through the decoder with the pure tests. The filter must pass every
// frame the decoder takes for a SYN to a watched port; on well-formed frames it must
// reject every other one, so bulk traffic stays in the kernel.
#include "trafficcheck/syn_filter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/frame_builder.h"
#include "trafficcheck/frame_decoder.h"
#include "trafficcheck/inspect.h"

namespace mw::testing {
namespace {

// A socket pair whose receiving end runs the program.
class KernelFilter {
 public:
  explicit KernelFilter(std::span<const uint16_t> ports) : program_(BuildSynFilter(ports)) {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    Status s = AttachBpfFilter(fds_[1], program_);
    error_ = s.ok() ? "" : s.error().text();
  }
  ~KernelFilter() {
    close(fds_[0]);
    close(fds_[1]);
  }
  const std::string& error() const { return error_; }
  size_t size() const { return program_.size(); }

  // Whether the kernel lets the frame through (a rejected datagram is dropped on its
  // way in); `kept` is how much of it.
  bool Passes(const std::vector<uint8_t>& frame, size_t* kept = nullptr) {
    EXPECT_EQ(send(fds_[0], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
        << strerror(errno);
    std::vector<uint8_t> buf(frame.size() + 1);
    ssize_t n = recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN) << strerror(errno);
      return false;
    }
    if (kept != nullptr) *kept = static_cast<size_t>(n);
    return true;
  }

 private:
  std::vector<BpfInstruction> program_;
  int fds_[2] = {-1, -1};
  std::string error_ = "socketpair failed";
};

const uint16_t kPorts[] = {25, 465, 587};

bool DecoderTakes(const std::vector<uint8_t>& frame) {
  return smtpAttemptOf(DecodeFrame(frame), WatchedPorts(kPorts)).has_value();
}

std::vector<uint8_t> Options(uint8_t len) {  // hop-by-hop/routing/destination options body
  std::vector<uint8_t> body(7 + size_t{len} * 8, 0);
  body[0] = len;
  return body;
}
std::vector<uint8_t> Fragment(uint16_t offset_field) {
  return {0, static_cast<uint8_t>(offset_field >> 8), static_cast<uint8_t>(offset_field), 0, 0, 0,
          1};
}
std::vector<uint8_t> AuthHeader(uint8_t len) {
  std::vector<uint8_t> body((size_t{len} + 2) * 4 - 1, 0);
  body[0] = len;
  return body;
}

// Well-formed frames over the headers the decoder knows, every combination of the
// fields that decide.
std::vector<FrameLayout> Layouts() {
  using Ext = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
  const std::vector<std::vector<uint16_t>> tags = {{},
                                                   {0x8100},
                                                   {0x88A8, 0x8100},
                                                   {0x9100, 0x9100, 0x8100},
                                                   std::vector<uint16_t>(8, 0x8100),
                                                   std::vector<uint16_t>(9, 0x8100)};
  const std::vector<Ext> extensions = {
      {},
      {{0, Options(0)}},
      {{0, Options(2)}, {43, Options(1)}, {60, Options(0)}},
      {{44, Fragment(0x0001)}},  // first fragment, more to come
      {{44, Fragment(0x0008)}},  // a later fragment
      {{51, AuthHeader(1)}},
      {{51, AuthHeader(4)}, {60, Options(3)}},
      Ext(8, {60, Options(0)}),
      Ext(9, {60, Options(0)}),
  };
  std::vector<FrameLayout> out;
  for (const auto& t : tags) {
    for (bool v6 : {false, true}) {
      const size_t ip_variants = v6 ? extensions.size() : 4;
      for (size_t iv = 0; iv < ip_variants; ++iv) {
        for (uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
          for (uint16_t port :
               {uint16_t{25}, uint16_t{465}, uint16_t{587}, uint16_t{443}, uint16_t{2525}}) {
            for (uint8_t flags :
                 {uint8_t{0x02}, uint8_t{0x12}, uint8_t{0x10}, uint8_t{0x00}, uint8_t{0xFF}}) {
              FrameLayout s;
              s.vlan_tpids = t;
              s.ipv6 = v6;
              if (v6) {
                s.ipv6_extensions = extensions[iv];
              } else if (iv == 1) {
                s.ipv4_options.assign(4, 1);
              } else if (iv == 2) {
                s.ipv4_options.assign(40, 1);
              } else if (iv == 3) {
                s.ipv4_fragment = 0x2000;  // first fragment
              }
              s.protocol = protocol;
              s.dst_port = port;
              s.tcp_flags = flags;
              s.payload = port == 443 ? 1200 : 0;
              out.push_back(s);
            }
          }
        }
      }
    }
  }
  // Later IPv4 fragments, whose bytes may look like a TCP header to port 25.
  FrameLayout later;
  later.ipv4_fragment = 0x0010;
  out.push_back(later);
  return out;
}

TEST(SynFilterTest, KernelAcceptsTheProgram) {
  for (size_t n : {size_t{1}, size_t{3}, kMaxFilteredPorts, kMaxFilteredPorts + 1, size_t{5000}}) {
    std::vector<uint16_t> ports(n);
    for (size_t i = 0; i < n; ++i) ports[i] = static_cast<uint16_t>(i + 1);
    KernelFilter f(ports);
    EXPECT_EQ(f.error(), "") << n << " ports, " << f.size() << " instructions";
  }
}

TEST(SynFilterTest, PassesExactlyTheDecodersSynsOnWellFormedFrames) {
  KernelFilter filter(kPorts);
  ASSERT_EQ(filter.error(), "");
  size_t passed = 0;
  for (const FrameLayout& s : Layouts()) {
    const std::vector<uint8_t> frame = BuildFrame(s).bytes;
    const bool want = DecoderTakes(frame);
    size_t kept = 0;
    ASSERT_EQ(filter.Passes(frame, &kept), want)
        << DecodeFrame(frame).Describe() << " port " << s.dst_port << " flags " << int{s.tcp_flags};
    if (want) {
      ++passed;
      EXPECT_EQ(kept, std::min(frame.size(), kCaptureSnapLength));
    }
  }
  EXPECT_GT(passed, 100u);
}

// Cut and damaged frames: the filter may pass some the decoder rejects, never the reverse.
TEST(SynFilterTest, NeverDropsWhatTheDecoderTakesOnDamagedFrames) {
  KernelFilter filter(kPorts);
  ASSERT_EQ(filter.error(), "");
  std::mt19937 rng(7);
  size_t checked = 0, taken = 0;
  auto check = [&](const std::vector<uint8_t>& frame) {
    ++checked;
    if (!DecoderTakes(frame)) return;
    ++taken;
    ASSERT_TRUE(filter.Passes(frame)) << DecodeFrame(frame).Describe();
  };
  for (const FrameLayout& s : Layouts()) {
    if (s.tcp_flags != 0x02 || s.protocol != 6) continue;
    BuiltFrame built = BuildFrame(s);
    for (size_t b : built.boundaries) {
      for (size_t cut : {b - 1, b, b + 1}) {
        if (cut <= built.bytes.size()) {
          check(std::vector<uint8_t>(built.bytes.begin(),
                                     built.bytes.begin() + static_cast<long>(cut)));
        }
      }
    }
    for (int m = 0; m < 20; ++m) {
      std::vector<uint8_t> mutated = built.bytes;
      const size_t span = std::min<size_t>(mutated.size(), 160);
      for (int k = 0; k < 3; ++k) mutated[rng() % span] = static_cast<uint8_t>(rng());
      check(mutated);
    }
  }
  // The fuzzer's corpus too.
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/frame_decoder";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    check(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>()));
  }
  EXPECT_GT(taken, 1000u);
  EXPECT_GT(checked, taken);
}

// Above kMaxFilteredPorts the port is left to user space: every TCP SYN passes.
TEST(SynFilterTest, ManyPortsPassEverySyn) {
  std::vector<uint16_t> ports(kMaxFilteredPorts + 1);
  for (size_t i = 0; i < ports.size(); ++i) ports[i] = static_cast<uint16_t>(10000 + i);
  KernelFilter filter(ports);
  ASSERT_EQ(filter.error(), "");
  FrameLayout syn443;
  syn443.dst_port = 443;
  FrameLayout ack = syn443;
  ack.tcp_flags = 0x10;
  EXPECT_TRUE(filter.Passes(BuildFrame(syn443).bytes));
  EXPECT_FALSE(filter.Passes(BuildFrame(ack).bytes));
}

}  // namespace
}  // namespace mw::testing
