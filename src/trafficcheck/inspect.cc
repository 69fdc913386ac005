#include "trafficcheck/inspect.h"

#include <algorithm>
#include <string>

#include "trafficcheck/address_text.h"
#include "trafficcheck/net_tcp.h"

namespace mw {

namespace {

constexpr std::array<uint8_t, 16> kMappedLoopback4 = {0, 0, 0,    0,    0,   0, 0, 0,
                                                      0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The address texts "127.0.0.1" and "::1" belong to exactly these two IPv6-form
// addresses (the IPv4 one stands for both 127.0.0.1 and ::ffff:127.0.0.1), so the text
// test is made on the bytes without formatting every frame's addresses.
bool IsLoopbackText(const std::array<uint8_t, 16>& addr) {
  return addr == kMappedLoopback4 || addr == kLoopback6;
}

constexpr std::chrono::seconds kDropRecordInterval{10};

}  // namespace

bool IsSystemUser(std::string_view name) {
  return std::find(systemUsers.begin(), systemUsers.end(), name) != systemUsers.end();
}

std::optional<SmtpAttempt> smtpAttemptOf(const DecodedFrame& frame) {
  // The order of the tests does not matter (each only stops); the cheapest, which
  // rejects nearly every frame, comes first.
  const TcpLayer* tcp = frame.FirstTcp();
  if (tcp == nullptr || tcp->dst_port != kSmtpPort || !tcp->syn()) return std::nullopt;
  SmtpAttempt a;
  if (const IPv4Layer* v4 = frame.FirstIPv4()) {
    a.src = MapIPv4(v4->src);
    a.dst = MapIPv4(v4->dst);
  } else if (const IPv6Layer* v6 = frame.FirstIPv6()) {
    a.src = v6->src;
    a.dst = v6->dst;
  } else {
    return std::nullopt;
  }
  if (IsLoopbackText(a.src) || IsLoopbackText(a.dst)) return std::nullopt;
  a.src_port = tcp->src_port;
  a.dst_port = tcp->dst_port;
  return a;
}

PacketInspector::PacketInspector(Logger& logger, FindingSink& sink, Clock& clock, ProcFiles& proc,
                                 UserDatabase& users, Options options)
    : logger_(logger), sink_(sink), clock_(clock), proc_(proc), users_(users), options_(options) {
  const size_t n = std::max<size_t>(options_.workers, 1);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

PacketInspector::~PacketInspector() { Finish(); }

void PacketInspector::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void PacketInspector::inspectPacket(const DecodedFrame& frame) {
  std::optional<SmtpAttempt> attempt = smtpAttemptOf(frame);
  if (!attempt) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(Pending{clock_.Now() + kInspectionPause, *attempt});
  }
  cv_.notify_one();
}

void PacketInspector::WorkerLoop() {
  while (true) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and nothing left
      next = queue_.front();
      queue_.pop_front();
    }
    ReportDrops();
    clock_.SleepUntil(next.due);
    Report(next.attempt);
  }
}

void PacketInspector::ReportDrops() {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dropped_ == 0) return;
    MonoTime now = clock_.Now();
    if (last_drop_record_ && now - *last_drop_record_ < kDropRecordInterval) return;
    last_drop_record_ = now;
    dropped = dropped_;
    dropped_ = 0;
  }
  logger_.Printf(
      "[ZorizedEdu] Inspection queue full: {} SYN frames to port 25 dropped without inspection",
      dropped);
}

void PacketInspector::Report(const SmtpAttempt& attempt) {
  SocketQuery query;
  query.local_port = attempt.src_port;
  query.remote_addr = attempt.dst;
  query.remote_port = attempt.dst_port;
  Result<int64_t> uid = getUIDFromPort(proc_, query);
  if (!uid.ok()) return;

  const std::string uid_text = std::to_string(uid.value());
  Result<std::string> looked_up = users_.LookupId(uid_text);
  const std::string name = looked_up.ok() ? looked_up.value() : "unknown";
  if (IsSystemUser(name)) return;

  const std::string src = FormatIPv6(attempt.src);
  const std::string dst = FormatIPv6(attempt.dst);
  logger_.Printf(
      "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   {} (UID : {})\n   Source: "
      "{}:{}\n   Target: {}\n",
      name, uid.value(), src, attempt.src_port, dst);

  sink_.SaveDB(Finding{.kind = FindingKind::kDirectSmtp,
                       .time = FormatEximStamp(clock_.WallNow()),
                       .source = uid_text,
                       .sender = name,
                       .authsender = "SourceIP:" + src + ":" + std::to_string(attempt.src_port),
                       .timeinterval = sink_.ReportInterval(),
                       .remarks = "Direct SMTP abuse"});
}

}  // namespace mw
