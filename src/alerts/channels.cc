/*
 * Delivers an alert in one of three ways: as a mail piped to sendmail, as JSON piped to a command,
 * or as JSON in an HTTP POST. The factories at the end hand out the classes as AlertChannel. Each
 * Deliver blocks until the program or server has answered or the time limit is reached, and keeps
 * no state between calls, so the caller can simply repeat a failed one. Errors carry a short
 * reason fit for a log record.
 */
#include "alerts/channels.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "common/url_text.h"
#include "platform/ca_bundle.h"

namespace mw {
namespace {

// The first line of a program's output, printable ASCII only, at most 200 bytes.
std::string FirstLine(const std::string& output) {
  std::string out;
  for (char c : output) {
    if (c == '\n' || out.size() >= 200) break;
    out.push_back(c >= 32 && c <= 126 ? c : '?');
  }
  return out;
}

class EmailChannel final : public AlertChannel {
 public:
  EmailChannel(ProcessRunner& runner, std::string host, std::vector<std::string> to,
               std::string sendmail)
      : runner_(runner),
        host_(std::move(host)),
        to_(std::move(to)),
        sendmail_(std::move(sendmail)) {}
  std::string Name() const override { return "email"; }
  std::string Target() const override {
    std::string out;
    for (const std::string& a : to_) out += (out.empty() ? "" : ", ") + a;
    return out;
  }
  // Success means that sendmail took the mail, not that it reached a mailbox. With -i a line
  // holding a single dot does not end the input.
  Status Deliver(const Alert& alert) override {
    // The recipients come from the To: header (-t), which holds only configured addresses.
    Result<ChildOutcome> r = runner_.Run({.argv = {sendmail_, "-t", "-i"},
                                          .input = AlertMail(alert, host_, to_),
                                          .timeLimit = kAlertCommandTimeLimit});
    if (!r.ok()) return Wrap("sendmail", r.error());
    if (!r.value().succeeded()) return Error("sendmail " + ChildFailureText(r.value()));
    return OkStatus();
  }

 private:
  ProcessRunner& runner_;
  const std::string host_;
  const std::vector<std::string> to_;
  const std::string sendmail_;
};

class CommandChannel final : public AlertChannel {
 public:
  CommandChannel(ProcessRunner& runner, std::string host, std::vector<std::string> argv,
                 std::chrono::milliseconds limit)
      : runner_(runner), host_(std::move(host)), argv_(std::move(argv)), limit_(limit) {}
  std::string Name() const override { return "command"; }
  // Names the program only, so that arguments, which may hold secrets, stay out of the records.
  // argv_ must not be empty; AlertService makes this channel only for a configured command.
  std::string Target() const override { return argv_.front(); }
  Status Deliver(const Alert& alert) override {
    Result<ChildOutcome> r =
        runner_.Run({.argv = argv_, .input = AlertJson(alert, host_) + "\n", .timeLimit = limit_});
    if (!r.ok()) return r.error();
    if (!r.value().succeeded()) return Error(ChildFailureText(r.value()));
    return OkStatus();
  }

 private:
  ProcessRunner& runner_;
  const std::string host_;
  const std::vector<std::string> argv_;
  const std::chrono::milliseconds limit_;
};

// libcurl may call this several times per answer. With 4000 bytes kept, a piece of 1000 adds 96
// and still returns 1000: a smaller return value would make libcurl abort the transfer as a write
// error.
size_t KeepAnswer(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t bytes = size * n;
  constexpr size_t kMaxAnswer = 4096;
  if (answer->size() < kMaxAnswer)
    answer->append(data, std::min(bytes, kMaxAnswer - answer->size()));
  return bytes;  // the rest is read and dropped
}

class WebhookChannel final : public AlertChannel {
 public:
  WebhookChannel(std::string host, std::string url, std::chrono::milliseconds timeout)
      : host_(std::move(host)), url_(std::move(url)), timeout_(timeout) {
    // Not thread-safe, and needed once per process before any handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  std::string Name() const override { return "webhook"; }
  std::string Target() const override { return UrlOrigin(url_); }
  // Uses a fresh handle per alert, so no option or connection carries over to the next attempt.
  Status Deliver(const Alert& alert) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Error("cannot make an HTTP request (out of memory)");
    const std::string body = AlertJson(alert, host_);
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is thus a failed delivery: a 302 is outside the 2xx range checked below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_bundle = FindCaBundle();
    // With no bundle found, libcurl keeps its built-in default.
    if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded process
    // curl_easy_setopt is variadic and converts nothing, so the argument must be exactly a long;
    // likewise curl_off_t for the body size.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // no proxy from an environment
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Makes the request a POST. libcurl keeps the pointer without copying, so `body` must live
    // until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Without a write function libcurl would print the answer to standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "mailwarden");
    const CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    // Read before the cleanup, which frees the handle. The code stays 0 when no response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    // The handle uses the list during the transfer and does not own it, so it is freed separately,
    // after the handle.
    curl_slist_free_all(headers);
    // curl's own texts name no URL; its error buffer could, so it is not used.
    if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
    if (code < 200 || code > 299) return Error(fmt::format("HTTP {}", code));
    return OkStatus();
  }

 private:
  const std::string host_;
  const std::string url_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

// Output that is empty or starts with a line break gives the bare outcome, without a trailing
// colon.
std::string ChildFailureText(const ChildOutcome& outcome) {
  std::string line = FirstLine(outcome.output);
  return line.empty() ? outcome.Describe() : outcome.Describe() + ": " + line;
}

// The channel keeps a reference to `runner`, which must outlive it; the same holds for the command
// channel.
std::unique_ptr<AlertChannel> NewEmailChannel(ProcessRunner& runner, std::string host,
                                              std::vector<std::string> to, std::string sendmail) {
  return std::make_unique<EmailChannel>(runner, std::move(host), std::move(to),
                                        std::move(sendmail));
}

std::unique_ptr<AlertChannel> NewCommandChannel(ProcessRunner& runner, std::string host,
                                                std::vector<std::string> argv,
                                                std::chrono::milliseconds limit) {
  return std::make_unique<CommandChannel>(runner, std::move(host), std::move(argv), limit);
}

// Making the first webhook channel also initializes libcurl for the process.
std::unique_ptr<AlertChannel> NewWebhookChannel(std::string host, std::string url,
                                                std::chrono::milliseconds timeout) {
  return std::make_unique<WebhookChannel>(std::move(host), std::move(url), timeout);
}

}  // namespace mw
