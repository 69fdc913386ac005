#include "trafficcheck/syn_filter.h"

#include <linux/filter.h>

#include <map>
#include <string>

namespace mw {

namespace {

// A tiny assembler: conditional jumps only ever skip one or two instructions, every
// longer way goes through `ja` to a label (its 32-bit offset has no range problem).
class Assembler {
 public:
  void Op(uint16_t code, uint32_t k = 0) { code_.push_back({code, 0, 0, k}); }
  void Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    code_.push_back({code, jt, jf, k});
  }
  void Label(const std::string& name) { labels_[name] = code_.size(); }
  void Goto(const std::string& name) {
    fixups_.emplace_back(code_.size(), name);
    Op(BPF_JMP | BPF_JA);
  }
  void Reject() { Op(BPF_RET | BPF_K, 0); }
  void Accept() { Op(BPF_RET | BPF_K, static_cast<uint32_t>(kCaptureSnapLength)); }
  // if (A == k) goto label
  void IfEqualGoto(uint32_t k, const std::string& label) {
    Jump(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 1);
    Goto(label);
  }
  // if (A != k) reject
  void RejectUnlessEqual(uint32_t k) {
    Jump(BPF_JMP | BPF_JEQ | BPF_K, k, 1, 0);
    Reject();
  }
  // if (A & k) reject
  void RejectIfAnySet(uint32_t k) {
    Jump(BPF_JMP | BPF_JSET | BPF_K, k, 0, 1);
    Reject();
  }

  std::vector<BpfInstruction> Finish() {
    for (const auto& [at, name] : fixups_) {
      code_[at].k = static_cast<uint32_t>(labels_.at(name) - at - 1);
    }
    return std::move(code_);
  }

 private:
  std::vector<BpfInstruction> code_;
  std::map<std::string, size_t> labels_;
  std::vector<std::pair<size_t, std::string>> fixups_;
};

constexpr uint32_t kEtherTypeIPv4 = 0x0800, kEtherTypeIPv6 = 0x86DD;
constexpr uint32_t kTagTypes[] = {0x8100, 0x88A8, 0x9100};
constexpr uint32_t kMaxTags = 8, kMaxExtensions = 8;
constexpr uint32_t kProtoTcp = 6, kHopByHop = 0, kRouting = 43, kFragment = 44, kAH = 51,
                   kDestOpts = 60;

// A = X: the current header's offset; X = A.
void LoadX(Assembler& a, uint32_t k) { a.Op(BPF_LDX | BPF_IMM, k); }

}  // namespace

std::vector<BpfInstruction> BuildSynFilter(std::span<const uint16_t> ports) {
  Assembler a;
  // Link layer: the EtherType after 0..8 tags. The network header's offset goes to X.
  for (uint32_t tags = 0; tags <= kMaxTags; ++tags) {
    const uint32_t type_at = 12 + 4 * tags;
    a.Label("tags" + std::to_string(tags));
    a.Op(BPF_LD | BPF_H | BPF_ABS, type_at);
    a.Jump(BPF_JMP | BPF_JEQ | BPF_K, kEtherTypeIPv4, 0, 2);
    LoadX(a, type_at + 2);
    a.Goto("ipv4");
    a.Jump(BPF_JMP | BPF_JEQ | BPF_K, kEtherTypeIPv6, 0, 2);
    LoadX(a, type_at + 2);
    a.Goto("ipv6");
    if (tags < kMaxTags) {  // a ninth tag is malformed for the decoder
      for (uint32_t t : kTagTypes) a.IfEqualGoto(t, "tags" + std::to_string(tags + 1));
    }
    a.Reject();
  }

  // IPv4 at X: TCP, not a later fragment; X moves past the header and its options.
  a.Label("ipv4");
  a.Op(BPF_LD | BPF_B | BPF_IND, 9);
  a.RejectUnlessEqual(kProtoTcp);
  a.Op(BPF_LD | BPF_H | BPF_IND, 6);
  a.RejectIfAnySet(0x1FFF);
  a.Op(BPF_LD | BPF_B | BPF_IND, 0);
  a.Op(BPF_ALU | BPF_AND | BPF_K, 0x0F);
  a.Op(BPF_ALU | BPF_LSH | BPF_K, 2);
  a.Op(BPF_ALU | BPF_ADD | BPF_X);
  a.Op(BPF_MISC | BPF_TAX);
  a.Goto("tcp");

  // IPv6 at X: A = next header, X = the header after the fixed one; then up to 8
  // extension headers, each moving X past itself (M[0] keeps the next-header value
  // while X is computed).
  a.Label("ipv6");
  a.Op(BPF_LD | BPF_B | BPF_IND, 6);
  a.Op(BPF_ST, 0);
  a.Op(BPF_MISC | BPF_TXA);
  a.Op(BPF_ALU | BPF_ADD | BPF_K, 40);
  a.Op(BPF_MISC | BPF_TAX);
  a.Op(BPF_LD | BPF_MEM, 0);
  for (uint32_t i = 0; i <= kMaxExtensions; ++i) {
    const std::string n = std::to_string(i), next = "ext" + std::to_string(i + 1);
    a.Label("ext" + n);
    a.IfEqualGoto(kProtoTcp, "tcp");
    if (i == kMaxExtensions) {  // a ninth extension header is malformed for the decoder
      a.Reject();
      break;
    }
    a.IfEqualGoto(kFragment, "frag" + n);
    a.IfEqualGoto(kAH, "ah" + n);
    a.IfEqualGoto(kHopByHop, "opt" + n);
    a.IfEqualGoto(kRouting, "opt" + n);
    a.IfEqualGoto(kDestOpts, "opt" + n);
    a.Reject();
    // Options, routing: (length + 1) * 8 bytes. AH: (length + 2) * 4 bytes.
    struct Sized {
      std::string label;
      uint32_t add, shift;
    };
    for (const Sized& h : {Sized{"opt" + n, 1, 3}, Sized{"ah" + n, 2, 2}}) {
      const auto& [label, add, shift] = h;
      a.Label(label);
      a.Op(BPF_LD | BPF_B | BPF_IND, 0);
      a.Op(BPF_ST, 0);
      a.Op(BPF_LD | BPF_B | BPF_IND, 1);
      a.Op(BPF_ALU | BPF_ADD | BPF_K, add);
      a.Op(BPF_ALU | BPF_LSH | BPF_K, shift);
      a.Op(BPF_ALU | BPF_ADD | BPF_X);
      a.Op(BPF_MISC | BPF_TAX);
      a.Op(BPF_LD | BPF_MEM, 0);
      a.Goto(next);
    }
    // Fragment header: 8 bytes; a later fragment (offset not 0) carries no TCP header.
    a.Label("frag" + n);
    a.Op(BPF_LD | BPF_H | BPF_IND, 2);
    a.RejectIfAnySet(0xFFF8);
    a.Op(BPF_LD | BPF_B | BPF_IND, 0);
    a.Op(BPF_ST, 0);
    a.Op(BPF_MISC | BPF_TXA);
    a.Op(BPF_ALU | BPF_ADD | BPF_K, 8);
    a.Op(BPF_MISC | BPF_TAX);
    a.Op(BPF_LD | BPF_MEM, 0);
    a.Goto(next);
  }

  // TCP at X: a watched destination port and SYN set.
  a.Label("tcp");
  if (ports.size() <= kMaxFilteredPorts) {
    a.Op(BPF_LD | BPF_H | BPF_IND, 2);
    for (uint16_t p : ports) a.IfEqualGoto(p, "syn");
    a.Reject();
  }
  a.Label("syn");
  a.Op(BPF_LD | BPF_B | BPF_IND, 13);
  a.Jump(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1);
  a.Accept();
  a.Reject();
  return a.Finish();
}

}  // namespace mw
