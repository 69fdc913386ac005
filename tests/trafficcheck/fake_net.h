// Hand-written fakes of the packet monitor's platform seams.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/net_platform.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace mw::testing {

// Files held in memory, handed out in reads of at most `chunk` bytes. Optionally records
// the clock reading of every open and lets a test hold opens until it releases them.
class FakeProcFiles final : public ProcFiles {
 public:
  explicit FakeProcFiles(const Clock* clock = nullptr) : clock_(clock) {}

  void Set(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(content);
  }
  void SetChunk(size_t chunk) { chunk_ = chunk; }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until some open is being held (up to 10 s); false on time-out.
  bool WaitHeldOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ > 0; });
  }
  std::vector<std::pair<std::string, MonoTime>> opens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
  }

  Result<std::unique_ptr<ProcFile>> Open(const std::string& path) override {
    std::unique_lock<std::mutex> lock(mu_);
    opens_.emplace_back(path, clock_ != nullptr ? clock_->Now() : MonoTime());
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    --waiting_;
    auto it = files_.find(path);
    if (it == files_.end()) return Error("open " + path + ": no such file or directory");
    return std::unique_ptr<ProcFile>(std::make_unique<StringFile>(it->second, chunk_));
  }

 private:
  class StringFile final : public ProcFile {
   public:
    StringFile(std::string content, size_t chunk) : content_(std::move(content)), chunk_(chunk) {}
    Result<size_t> Read(std::span<char> buffer) override {
      size_t n = std::min({buffer.size(), chunk_, content_.size() - pos_});
      std::copy_n(content_.data() + pos_, n, buffer.data());
      pos_ += n;
      return n;
    }

   private:
    std::string content_;
    size_t chunk_;
    size_t pos_ = 0;
  };

  const Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::vector<std::pair<std::string, MonoTime>> opens_;
  size_t chunk_ = 1 << 20;
  bool held_ = false;
  int waiting_ = 0;
};

// Socket owners by connection. `refused` makes every question fail, as when netlink is
// not allowed. Optionally calls `on_find` before answering (under no lock).
class FakeSocketDiag final : public SocketDiag {
 public:
  void Set(const TcpConnection& c, SocketOwner owner) {
    std::lock_guard<std::mutex> lock(mu_);
    owners_[Key(c)] = owner;
  }
  void Remove(const TcpConnection& c) {
    std::lock_guard<std::mutex> lock(mu_);
    owners_.erase(Key(c));
  }
  void Refuse() {
    std::lock_guard<std::mutex> lock(mu_);
    refused_ = true;
  }
  int finds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return finds_;
  }
  std::function<void()> on_find;  // set before use

  Result<std::optional<SocketOwner>> Find(const TcpConnection& c) override {
    if (on_find) on_find();
    std::lock_guard<std::mutex> lock(mu_);
    ++finds_;
    if (refused_) return Error("socket: address family not supported by protocol");
    auto it = owners_.find(Key(c));
    if (it == owners_.end()) return std::optional<SocketOwner>();
    return std::optional<SocketOwner>(it->second);
  }

 private:
  using ConnKey = std::tuple<std::array<uint8_t, 16>, uint16_t, std::array<uint8_t, 16>, uint16_t>;
  static ConnKey Key(const TcpConnection& c) {
    return {c.local, c.local_port, c.remote, c.remote_port};
  }
  mutable std::mutex mu_;
  std::map<ConnKey, SocketOwner> owners_;
  bool refused_ = false;
  int finds_ = 0;
};

// Processes by the socket inode they hold.
class FakeProcesses final : public ProcessTable {
 public:
  void Set(uint64_t inode, ProcessInfo info) {
    std::lock_guard<std::mutex> lock(mu_);
    holders_[inode] = std::move(info);
  }
  std::optional<std::string> error;  // set before use: every lookup fails with it
  Result<std::optional<ProcessInfo>> FindSocketHolder(uint64_t inode, int64_t) override {
    if (error) return Error(*error);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = holders_.find(inode);
    if (it == holders_.end()) return std::optional<ProcessInfo>();
    return std::optional<ProcessInfo>(it->second);
  }
  // Processes by pid, for Describe.
  void SetPid(int64_t pid, ProcessInfo info) {
    std::lock_guard<std::mutex> lock(mu_);
    by_pid_[pid] = std::move(info);
  }
  Result<ProcessInfo> Describe(int64_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_pid_.find(pid);
    if (it == by_pid_.end()) return Error("open /proc/" + std::to_string(pid) + ": gone");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, ProcessInfo> holders_;
  std::map<int64_t, ProcessInfo> by_pid_;
};

class FakeUsers final : public UserDatabase {
 public:
  std::map<std::string, std::string> names;  // uid text -> name; set before use
  std::function<void()> on_lookup;           // called first by every lookup; set before use
  Result<std::string> LookupId(std::string_view uid_text) override {
    if (on_lookup) on_lookup();
    auto it = names.find(std::string(uid_text));
    if (it == names.end()) return Error("user: unknown userid " + std::string(uid_text));
    return it->second;
  }
};

}  // namespace mw::testing
