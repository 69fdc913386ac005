// A ProcessRunner that plays Exim's queue commands on an in-memory queue (-bpr, -Mvh,
// -Mf, with the output shapes of Exim 4.96), and records every other program run with
// its input, answering with a scripted outcome.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace mw::testing {

struct FakeQueuedMessage {
  std::string id;
  std::string login = "Debian-exim";  // the account that ran Exim
  int uid = 102;
  std::string sender;
  bool local = false;
  std::string hostAuth{};  // authenticator name when the SMTP client authenticated
  std::string authId{};
  bool frozen = false;
  bool vanishes = false;  // listed, but gone (delivered) when its header is asked for
  // Spool lines written between -auth_id and -frozen/-local, as Exim 4.96 writes its
  // ACL variables ("-aclm _subject 5\nHello\n").
  std::string aclVariables{};
};

class FakeEximRunner final : public ProcessRunner {
 public:
  explicit FakeEximRunner(std::string exim = "/usr/sbin/exim") : exim_(std::move(exim)) {}

  void Add(FakeQueuedMessage m) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(m));
  }
  std::vector<std::string> FrozenIds() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const FakeQueuedMessage& m : queue_) {
      if (m.frozen) out.push_back(m.id);
    }
    return out;
  }
  // Every run, in order.
  std::vector<ChildRequest> Runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  // What a program other than Exim comes to (or its start error, when set).
  ChildOutcome otherOutcome{.exited = true, .exitCode = 0};
  std::string otherStartError;
  // Exim's -Mvh fails like this when set (exit 1 with the text).
  std::string headerError;

  Result<ChildOutcome> Run(const ChildRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    runs_.push_back(request);
    const std::vector<std::string>& a = request.argv;
    if (a.empty() || a[0] != exim_) {
      if (!otherStartError.empty()) return Error(otherStartError);
      return otherOutcome;
    }
    ChildOutcome o{.exited = true, .exitCode = 0};
    if (a.size() == 2 && a[1] == "-bpr") {
      for (const FakeQueuedMessage& m : queue_) {
        o.output += " 0m   396 " + m.id + " <" + m.sender + ">" +
                    (m.frozen ? " *** frozen ***" : "") + "\n          someone@remote.example\n\n";
      }
    } else if (a.size() == 3 && a[1] == "-Mvh") {
      if (!headerError.empty()) {
        return ChildOutcome{.exited = true, .exitCode = 1, .output = headerError};
      }
      const FakeQueuedMessage* m = find(a[2]);
      if (m == nullptr || m->vanishes) {
        return ChildOutcome{
            .exited = true,
            .exitCode = 1,
            .output = "Failed to open input file for " + a[2] + "-H: No such file or directory\n"};
      }
      o.output = m->id + "-H\n" + m->login + " " + std::to_string(m->uid) + " " +
                 std::to_string(m->uid) + "\n<" + m->sender + ">\n1797329496 0\n";
      if (!m->hostAuth.empty()) o.output += "-host_auth " + m->hostAuth + "\n";
      if (!m->authId.empty()) o.output += "--auth_id " + m->authId + "\n";
      o.output += m->aclVariables;
      if (m->frozen) o.output += "-frozen 1797329522\n";
      if (m->local) o.output += "-local\n";
      o.output += "XX\n1\nsomeone@remote.example\n\n020T To: someone@remote.example\n";
    } else if (a.size() >= 3 && a[1] == "-Mf") {
      for (size_t i = 2; i < a.size(); ++i) {
        FakeQueuedMessage* m = find(a[i]);
        if (m == nullptr || m->vanishes) {
          o.output += "Spool data file for " + a[i] + " does not exist\n";
          o.exitCode = 1;
        } else if (m->frozen) {
          o.output += "Message " + a[i] + " is already frozen\n";
          o.exitCode = 1;
        } else {
          m->frozen = true;
          o.output += "Message " + a[i] + " is now frozen\n";
        }
      }
    } else {
      o.exitCode = 2;
      o.output = "unexpected arguments\n";
    }
    return o;
  }

 private:
  FakeQueuedMessage* find(const std::string& id) {
    for (FakeQueuedMessage& m : queue_) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  const std::string exim_;
  mutable std::mutex mu_;
  std::vector<FakeQueuedMessage> queue_;
  std::vector<ChildRequest> runs_;
};

}  // namespace mw::testing
