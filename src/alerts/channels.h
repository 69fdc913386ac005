// The alert channels: mail through the local sendmail, an HTTP POST, a command.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alert.h"
#include "common/result.h"
#include "platform/child_process.h"

namespace mw {

class AlertChannel {
 public:
  virtual ~AlertChannel() = default;
  // The channel's name in the table of delivery marks and in service-log records:
  // "email", "webhook", "command". Never holds a secret.
  virtual std::string Name() const = 0;
  // What the records say about where it delivers ("https://hooks.example.com",
  // "/usr/local/bin/notify", "a@example.com"); never a URL's credentials or path.
  virtual std::string Target() const = 0;
  // Delivers one alert; an error with a short reason when it was not accepted. Called
  // only from the delivery thread.
  virtual Status Deliver(const Alert& alert) = 0;
};

inline constexpr std::chrono::milliseconds kAlertCommandTimeLimit{20'000};
inline constexpr std::chrono::milliseconds kWebhookTimeout{10'000};
inline constexpr char kSendmailPath[] = "/usr/sbin/sendmail";

// `sendmail -t -i` with the alert mail on its standard input.
std::unique_ptr<AlertChannel> NewEmailChannel(ProcessRunner& runner, std::string host,
                                              std::vector<std::string> to,
                                              std::string sendmail = kSendmailPath);
// The configured command (no shell), the alert's JSON on its standard input.
std::unique_ptr<AlertChannel> NewCommandChannel(
    ProcessRunner& runner, std::string host, std::vector<std::string> argv,
    std::chrono::milliseconds limit = kAlertCommandTimeLimit);
// An HTTP POST of the alert's JSON (Content-Type: application/json) through libcurl:
// http and https only, no redirects followed, TLS peers and host names verified, a time
// limit for the whole exchange, at most 4 KiB of the answer read. A 2xx answer delivers.
std::unique_ptr<AlertChannel> NewWebhookChannel(
    std::string host, std::string url, std::chrono::milliseconds timeout = kWebhookTimeout);

// A child's outcome as a short reason for a record: "exit 3: <first line of output>".
std::string ChildFailureText(const ChildOutcome& outcome);

}  // namespace mw
