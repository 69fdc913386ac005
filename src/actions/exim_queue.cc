#include "actions/exim_queue.h"

#include <charconv>

namespace mw {
namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    out.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// The next space-separated word of `s` from `pos`; `pos` moves past it.
std::string_view NextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  const size_t start = pos;
  while (pos < s.size() && s[pos] != ' ') ++pos;
  return s.substr(start, pos - start);
}

bool IsAge(std::string_view w) {
  if (w.size() < 2) return false;
  const char unit = w.back();
  if (unit != 's' && unit != 'm' && unit != 'h' && unit != 'd' && unit != 'w') return false;
  for (char c : w.substr(0, w.size() - 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string FirstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200);
  return std::string(line);
}

// "exit 1: <first line of output>", "timed out", ...
std::string OutcomeText(const ChildOutcome& o) {
  std::string text;
  if (o.timedOut) {
    text = "timed out";
  } else if (o.exited) {
    text = "exit " + std::to_string(o.exitCode);
  } else {
    text = "killed by signal " + std::to_string(o.signal);
  }
  if (std::string first = FirstLine(o.output); !first.empty()) text.append(": ").append(first);
  return text;
}

}  // namespace

std::vector<QueuedMessage> ParseQueueListing(std::string_view listing) {
  static constexpr std::string_view kFrozen = " *** frozen ***";
  std::vector<QueuedMessage> out;
  for (std::string_view line : Lines(listing)) {
    size_t pos = 0;
    const std::string_view age = NextWord(line, pos);
    const std::string_view size = NextWord(line, pos);
    const std::string_view id = NextWord(line, pos);
    if (!IsAge(age) || size.empty() || !IsEximMessageId(id)) continue;
    out.push_back(QueuedMessage{.id = std::string(id), .frozen = line.ends_with(kFrozen)});
  }
  return out;
}

Result<SpoolHeader> ParseSpoolHeader(std::string_view id, std::string_view text) {
  const std::string id_text(id);
  const Error bad("not the spool header of " + id_text);
  const Error cut("spool header of " + id_text + " cut short");
  // The next line of `text` from `pos`, without its line feed; false at the end of the
  // text or for a last line without its line feed (output cut off).
  size_t pos = 0;
  const auto next_line = [&](std::string_view& line) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return false;
    line = text.substr(pos, eol - pos);
    pos = eol + 1;
    return true;
  };
  std::string_view first, who, sender, times;
  if (!next_line(first) || first != id_text + "-H" || !next_line(who) || !next_line(sender) ||
      !next_line(times)) {
    return bad;
  }
  SpoolHeader h;
  // "<login> <uid> <gid>": the two numbers are the last words.
  const size_t gid_at = who.rfind(' ');
  if (gid_at == std::string_view::npos || gid_at == 0) return bad;
  const size_t uid_at = who.rfind(' ', gid_at - 1);
  if (uid_at == std::string_view::npos) return bad;
  const std::string_view uid = who.substr(uid_at + 1, gid_at - uid_at - 1);
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), h.uid);
  if (ec != std::errc() || end != uid.data() + uid.size()) return bad;
  h.login.assign(who.substr(0, uid_at));
  if (sender.size() < 2 || sender.front() != '<' || sender.back() != '>') return bad;
  h.sender.assign(sender.substr(1, sender.size() - 2));

  // The variables end at the first line that does not start with '-' (the recipients'
  // part); the text must reach it.
  for (std::string_view line;;) {
    if (!next_line(line)) return cut;
    if (!line.starts_with('-')) break;
    line.remove_prefix(line.starts_with("--") ? 2 : 1);
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (name == "aclc" || name == "aclm" || name == "acl") {
      // "<variable> <length>", then the value and a line feed.
      const size_t gap = value.find(' ');
      const std::string_view length = gap == std::string_view::npos ? "" : value.substr(gap + 1);
      uint64_t n = 0;
      auto [stop, err] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (gap == 0 || gap == std::string_view::npos || length.empty() || err != std::errc() ||
          stop != length.data() + length.size()) {
        return Error("spool header of " + id_text + ": bad ACL variable " + std::string(name));
      }
      if (n >= text.size() - pos || text[pos + n] != '\n') return cut;
      pos += n + 1;
    } else if (name == "local") {
      h.local = true;
    } else if (name == "host_auth") {
      h.smtpAuth = true;
    } else if (name == "auth_id") {
      h.authId.assign(value);
    } else if (name == "frozen") {
      h.frozen = true;
    }
  }
  return h;
}

EximQueue::EximQueue(ProcessRunner& runner, std::string exim, std::chrono::milliseconds time_limit)
    : runner_(runner), exim_(std::move(exim)), time_limit_(time_limit) {}

Result<ChildOutcome> EximQueue::run(std::vector<std::string> args, size_t max_output) {
  ChildRequest request;
  request.argv.push_back(exim_);
  for (std::string& a : args) request.argv.push_back(std::move(a));
  request.timeLimit = time_limit_;
  request.maxOutput = max_output;
  return runner_.Run(request);
}

Result<std::optional<SpoolHeader>> EximQueue::Header(const std::string& id) {
  if (!IsEximMessageId(id)) return Error("exim -Mvh: not a message ID");
  // The variables come first and the headers after them are not read, but an ACL
  // variable can hold a header's whole text (header_maxsize is 1 MiB by default).
  Result<ChildOutcome> o = run({"-Mvh", id}, 4 << 20);
  if (!o.ok()) return Wrap("exim -Mvh", o.error());
  if (!o.value().succeeded()) {
    const std::string gone = "Failed to open input file for " + id + "-H: No such file";
    if (o.value().exited && o.value().output.starts_with(gone)) return std::optional<SpoolHeader>();
    return Error("exim -Mvh: " + OutcomeText(o.value()));
  }
  Result<SpoolHeader> h = ParseSpoolHeader(id, o.value().output);
  if (!h.ok()) return Wrap("exim -Mvh", h.error());
  return std::optional<SpoolHeader>(std::move(h).value());
}

Result<size_t> EximQueue::Freeze(const std::vector<std::string>& ids) {
  static constexpr size_t kBatch = 100;
  static constexpr std::string_view kNowFrozen = " is now frozen";
  size_t frozen = 0;
  for (size_t start = 0; start < ids.size(); start += kBatch) {
    std::vector<std::string> args = {"-Mf"};
    for (size_t i = start; i < ids.size() && i < start + kBatch; ++i) {
      if (IsEximMessageId(ids[i])) args.push_back(ids[i]);
    }
    if (args.size() == 1) continue;
    Result<ChildOutcome> o = run(std::move(args), 64 << 10);
    if (!o.ok()) return Wrap("exim -Mf", o.error());
    // One line per message: "Message <id> is now frozen", "... is already frozen", or
    // why not (delivered meanwhile). Exim exits 1 when any message was not frozen now.
    // Exim failing without any such answer (not an admin user, a broken configuration)
    // is an error.
    size_t batch = 0;
    bool answered = false;
    for (std::string_view line : Lines(o.value().output)) {
      if (line.starts_with("Message ") && line.ends_with(kNowFrozen)) ++batch;
      if (line.starts_with("Message ") || line.starts_with("Spool data file for ")) {
        answered = true;
      }
    }
    if (!o.value().succeeded() && !answered) return Error("exim -Mf: " + OutcomeText(o.value()));
    frozen += batch;
  }
  return frozen;
}

}  // namespace mw
