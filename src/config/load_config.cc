#include "config/load_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "config/defaults.h"
#include "config/ip_ranges.h"
#include "config/limits.h"
#include "config/text_fold.h"
#include "platform/files.h"
#include "platform/http_server.h"

namespace mw {

namespace {

using json = nlohmann::json;

// One top-level member as the reader saw it. Only what the known keys can use is kept
// in detail; everything else is just its kind, for the type error.
struct Member {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  std::string key;
  Kind kind = Kind::kNull;
  bool boolean_value = false;
  int64_t integer = 0;
  uint64_t unsigned_value = 0;
  std::string text;
  std::vector<std::string> strings;  // the array's elements, when all are strings
  std::optional<Kind> bad_element;   // kind of the first non-string element of an array
  // The same for arrays of integers: the values, and the first element of another kind
  // (a float, or an unsigned value above INT64_MAX, counts as another kind).
  std::vector<int64_t> integers;
  std::optional<Kind> bad_integer;
};

const char* KindName(Member::Kind kind) {
  switch (kind) {
    case Member::Kind::kNull:
      return "null";
    case Member::Kind::kBool:
      return "bool";
    case Member::Kind::kInteger:
    case Member::Kind::kUnsigned:
    case Member::Kind::kFloat:
      return "number";
    case Member::Kind::kString:
      return "string";
    case Member::Kind::kArray:
      return "array";
    case Member::Kind::kObject:
      return "object";
  }
  return "value";
}

// SAX reader that collects the members of the top-level object in document order.
// The DOM would merge duplicate keys, and "last occurrence wins across letter cases"
// needs the order.
class TopLevelCollector : public json::json_sax_t {
 public:
  std::vector<Member> members;
  std::optional<Member::Kind> top_kind;
  std::string error;

  bool null() override { return Scalar(Member::Kind::kNull); }
  bool boolean(bool v) override {
    if (AtMember()) members.back().boolean_value = v;
    return Scalar(Member::Kind::kBool);
  }
  bool number_integer(number_integer_t v) override {
    if (AtMember()) members.back().integer = v;
    if (AtElement()) members.back().integers.push_back(v);
    return Scalar(Member::Kind::kInteger);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (AtMember()) members.back().unsigned_value = v;
    if (AtElement()) {
      if (v <= static_cast<uint64_t>(INT64_MAX)) {
        members.back().integers.push_back(static_cast<int64_t>(v));
      } else {
        NoteBadInteger(Member::Kind::kUnsigned);
      }
    }
    return Scalar(Member::Kind::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(Member::Kind::kFloat);
  }
  bool string(string_t& v) override {
    if (AtMember()) members.back().text = v;
    if (AtElement()) members.back().strings.push_back(v);
    return Scalar(Member::Kind::kString);
  }
  bool binary(binary_t&) override { return Scalar(Member::Kind::kString); }
  bool start_object(std::size_t) override { return Open(Member::Kind::kObject); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Member::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (AtMember()) {
      members.emplace_back();
      members.back().key = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its explanation.
    std::string what = ex.what();
    auto pos = what.find("] ");
    error = pos == std::string::npos ? what : what.substr(pos + 2);
    return false;
  }

 private:
  bool Scalar(Member::Kind kind) {
    if (depth_ == 0) top_kind = kind;
    if (AtMember()) members.back().kind = kind;
    if (AtElement() && kind != Member::Kind::kString) NoteBadElement(kind);
    if (AtElement() && kind != Member::Kind::kInteger && kind != Member::Kind::kUnsigned) {
      NoteBadInteger(kind);
    }
    return true;
  }
  bool Open(Member::Kind kind) {
    if (depth_ == 0) top_kind = kind;
    if (AtMember()) {
      members.back().kind = kind;
      in_member_array_ = kind == Member::Kind::kArray;
    }
    if (AtElement()) {
      NoteBadElement(kind);
      NoteBadInteger(kind);
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) in_member_array_ = false;
    return true;
  }
  // Inside the top-level object, at a member's value.
  bool AtMember() const { return depth_ == 1 && top_kind == Member::Kind::kObject; }
  // At an element of a member's array.
  bool AtElement() const { return depth_ == 2 && in_member_array_; }
  void NoteBadElement(Member::Kind kind) {
    if (!members.back().bad_element) members.back().bad_element = kind;
  }
  void NoteBadInteger(Member::Kind kind) {
    if (!members.back().bad_integer) members.back().bad_integer = kind;
  }

  int depth_ = 0;
  bool in_member_array_ = false;
};

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(const Member& m, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into config field {} of type {}",
                           KindName(m.kind), field, want));
}

Status ApplyText(const Member& m, std::string_view field, std::string& out) {
  if (m.kind == Member::Kind::kNull) return OkStatus();
  if (m.kind != Member::Kind::kString) return TypeError(m, field, "string");
  out = m.text;
  return OkStatus();
}

Status ApplyThreshold(const Member& m, std::string_view field, int64_t& out) {
  switch (m.kind) {
    case Member::Kind::kNull:
      return OkStatus();
    case Member::Kind::kInteger:
      out = m.integer;
      return OkStatus();
    case Member::Kind::kUnsigned:
      if (m.unsigned_value > static_cast<uint64_t>(INT64_MAX)) {
        return Error(
            fmt::format("json: cannot unmarshal number {} into config field {} of type int64",
                        m.unsigned_value, field));
      }
      out = static_cast<int64_t>(m.unsigned_value);
      return OkStatus();
    case Member::Kind::kFloat:
      return Error(
          fmt::format("json: cannot unmarshal number with a fraction or exponent into config field "
                      "{} of type int64",
                      field));
    default:
      return TypeError(m, field, "int64");
  }
}

Status ApplyList(const Member& m, std::string_view field, std::vector<std::string>& out) {
  if (m.kind == Member::Kind::kNull) {
    out.clear();
    return OkStatus();
  }
  if (m.kind != Member::Kind::kArray) return TypeError(m, field, "[]string");
  if (m.bad_element) {
    return Error(fmt::format("json: cannot unmarshal {} into config field {} of type string",
                             KindName(*m.bad_element), field));
  }
  out = m.strings;
  return OkStatus();
}

// "whitelist_ips": strings; an entry with a "/" must be a range (ParseIPRange). Any other
// entry is kept as written, as it always was: it matches a client address of that text.
Status ApplyAddressList(const Member& m, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (Status s = ApplyList(m, "whitelist_ips", list); !s.ok()) return s;
  for (const std::string& entry : list) {
    if (entry.find('/') == std::string::npos) continue;
    if (Result<IPRange> range = ParseIPRange(entry); !range.ok()) {
      return Error(
          fmt::format("config field whitelist_ips: \"{}\": {}", entry, range.error().text()));
    }
  }
  out = std::move(list);
  return OkStatus();
}

// A list of TCP ports: integers from 1 to 65535.
Status ApplyPorts(const Member& m, std::string_view field, std::vector<int64_t>& out) {
  if (m.kind == Member::Kind::kNull) {
    out.clear();
    return OkStatus();
  }
  if (m.kind != Member::Kind::kArray) return TypeError(m, field, "[]uint16");
  if (m.bad_integer) {
    return Error(fmt::format(
        "json: cannot unmarshal {} into config field {} of type uint16",
        *m.bad_integer == Member::Kind::kUnsigned ? "number" : KindName(*m.bad_integer), field));
  }
  for (int64_t port : m.integers) {
    if (port < 1 || port > 65535) {
      return Error(fmt::format(
          "json: cannot unmarshal number {} into config field {} of type uint16 (1-65535)", port,
          field));
    }
  }
  out = m.integers;
  return OkStatus();
}

Status ApplyBool(const Member& m, std::string_view field, bool& out) {
  if (m.kind == Member::Kind::kNull) return OkStatus();
  if (m.kind != Member::Kind::kBool) return TypeError(m, field, "bool");
  out = m.boolean_value;
  return OkStatus();
}
// "metrics_listen": a text that is empty (no listener) or a numeric address and port.
Status ApplyListenAddress(const Member& m, std::string& out) {
  std::string text = out;
  if (Status s = ApplyText(m, "metrics_listen", text); !s.ok()) return s;
  if (!text.empty()) {
    Result<ListenAddress> parsed = ParseListenAddress(text);
    if (!parsed.ok()) {
      return Error(fmt::format("invalid value \"{}\" for config field metrics_listen: {}", text,
                               parsed.error().text()));
    }
  }
  out = std::move(text);
  return OkStatus();
}

// "exim_log": empty, a path, a pattern of Exim's log_file_path, or "syslog:<path>".
Status ApplyEximLog(const Member& m, std::string& out) {
  std::string text = out;
  if (Status s = ApplyText(m, "exim_log", text); !s.ok()) return s;
  Result<EximLogSetting> parsed = ParseEximLogSetting(text);
  if (!parsed.ok()) return parsed.error();
  out = std::move(text);
  return OkStatus();
}

// An action: "none", "hold" or "command", letter case ignored.
Status ApplyAction(const Member& m, std::string_view field, bool hold_allowed, ActionKind& out) {
  if (m.kind == Member::Kind::kNull) return OkStatus();
  if (m.kind != Member::Kind::kString) return TypeError(m, field, "string");
  for (ActionKind kind : {ActionKind::kNone, ActionKind::kHold, ActionKind::kCommand}) {
    if (!EqualsIgnoreAsciiCase(m.text, ActionKindName(kind))) continue;
    if (kind == ActionKind::kHold && !hold_allowed) {
      return Error(fmt::format(
          "config field {}: \"hold\" has no meaning for direct SMTP findings (none or command)",
          field));
    }
    out = kind;
    return OkStatus();
  }
  return Error(
      fmt::format("config field {}: unknown action \"{}\" (none, hold or command)", field, m.text));
}

// The keys the service reads, as the file spells them in the documentation.
constexpr std::string_view kKnownKeys[] = {"libpcap",
                                           "hourly_threshold",
                                           "min_threshold",
                                           "whitelist_ips",
                                           "whitelist_emailids",
                                           "whitelist_cwd_prefixes",
                                           "spam_patterns",
                                           "max_tracked_messages",
                                           "max_tracked_senders",
                                           "direct_smtp_ports",
                                           "alerts",
                                           "actions",
                                           "retention_days",
                                           "metrics_listen",
                                           "exim_log",
                                           "account_hourly_threshold",
                                           "account_min_threshold",
                                           "max_tracked_accounts",
                                           "account_map",
                                           "limits",
                                           "direct_smtp_guard"};

// The keys read inside the nested objects.
constexpr std::string_view kAlertsKeys[] = {"email_to", "webhook_url", "command", "quiet_minutes"};
constexpr std::string_view kActionsKeys[] = {
    "local_script", "local_relay", "authenticated", "direct_smtp", "account", "command", "dry_run"};
constexpr std::string_view kGuardKeys[] = {"mode", "allow_users", "allow_groups", "dry_run",
                                           "cgroup"};

bool IsOneOf(std::string_view key, std::span<const std::string_view> keys) {
  for (std::string_view known : keys) {
    if (EqualsIgnoreAsciiCase(key, known)) return true;
  }
  return false;
}

// The keys read inside the object under a top-level key; empty for a key whose value is
// not an object of settings.
std::span<const std::string_view> NestedKeys(std::string_view key) {
  if (EqualsIgnoreAsciiCase(key, "alerts")) return kAlertsKeys;
  if (EqualsIgnoreAsciiCase(key, "actions")) return kActionsKeys;
  if (EqualsIgnoreAsciiCase(key, "direct_smtp_guard")) return kGuardKeys;
  return {};
}

Status ApplyAlertsMember(const Member& m, AlertsConfig& a) {
  const std::string& k = m.key;
  if (EqualsIgnoreAsciiCase(k, "email_to")) return ApplyList(m, "alerts.email_to", a.emailTo);
  if (EqualsIgnoreAsciiCase(k, "webhook_url"))
    return ApplyText(m, "alerts.webhook_url", a.webhookUrl);
  if (EqualsIgnoreAsciiCase(k, "command")) return ApplyList(m, "alerts.command", a.command);
  if (EqualsIgnoreAsciiCase(k, "quiet_minutes"))
    return ApplyThreshold(m, "alerts.quiet_minutes", a.quietMinutes);
  return OkStatus();
}

Status ApplyActionsMember(const Member& m, ActionsConfig& a) {
  const std::string& k = m.key;
  if (EqualsIgnoreAsciiCase(k, "local_script"))
    return ApplyAction(m, "actions.local_script", true, a.localScript);
  if (EqualsIgnoreAsciiCase(k, "local_relay"))
    return ApplyAction(m, "actions.local_relay", true, a.localRelay);
  if (EqualsIgnoreAsciiCase(k, "authenticated"))
    return ApplyAction(m, "actions.authenticated", true, a.authenticated);
  if (EqualsIgnoreAsciiCase(k, "direct_smtp"))
    return ApplyAction(m, "actions.direct_smtp", false, a.directSmtp);
  if (EqualsIgnoreAsciiCase(k, "account"))
    return ApplyAction(m, "actions.account", true, a.account);
  if (EqualsIgnoreAsciiCase(k, "command")) return ApplyList(m, "actions.command", a.command);
  if (EqualsIgnoreAsciiCase(k, "dry_run")) return ApplyBool(m, "actions.dry_run", a.dryRun);
  return OkStatus();
}

// "off", "detect" or "block", letter case ignored.
Status ApplyGuardMode(const Member& m, std::string_view field, GuardMode& out) {
  if (m.kind == Member::Kind::kNull) return OkStatus();
  if (m.kind != Member::Kind::kString) return TypeError(m, field, "string");
  for (GuardMode mode : {GuardMode::kOff, GuardMode::kDetect, GuardMode::kBlock}) {
    if (EqualsIgnoreAsciiCase(m.text, GuardModeName(mode))) {
      out = mode;
      return OkStatus();
    }
  }
  return Error(
      fmt::format("config field {}: unknown mode \"{}\" (off, detect or block)", field, m.text));
}

Status ApplyGuardMember(const Member& m, GuardConfig& g) {
  const std::string& k = m.key;
  if (EqualsIgnoreAsciiCase(k, "mode")) return ApplyGuardMode(m, "direct_smtp_guard.mode", g.mode);
  if (EqualsIgnoreAsciiCase(k, "allow_users"))
    return ApplyList(m, "direct_smtp_guard.allow_users", g.allowUsers);
  if (EqualsIgnoreAsciiCase(k, "allow_groups"))
    return ApplyList(m, "direct_smtp_guard.allow_groups", g.allowGroups);
  if (EqualsIgnoreAsciiCase(k, "dry_run"))
    return ApplyBool(m, "direct_smtp_guard.dry_run", g.dryRun);
  if (EqualsIgnoreAsciiCase(k, "cgroup")) {
    Status s = ApplyText(m, "direct_smtp_guard.cgroup", g.cgroup);
    if (s.ok() && !g.cgroup.empty() && g.cgroup[0] != '/') {
      return Error("config field direct_smtp_guard.cgroup: not an absolute path");
    }
    return s;
  }
  return OkStatus();
}

// The members of a nested object, read with the same rules as the top level.
Result<std::vector<Member>> NestedMembers(std::string_view object_text) {
  TopLevelCollector collector;
  if (!json::sax_parse(object_text, &collector, json::input_format_t::json, /*strict=*/true)) {
    return Error(collector.error.empty() ? "invalid JSON" : collector.error);
  }
  return std::move(collector.members);
}

Status ApplyMember(const Member& m, AppConfig& c) {
  const std::string& k = m.key;
  if (EqualsIgnoreAsciiCase(k, "max_tracked_messages"))
    return ApplyThreshold(m, "max_tracked_messages", c.MaxTrackedMessages);
  if (EqualsIgnoreAsciiCase(k, "max_tracked_senders"))
    return ApplyThreshold(m, "max_tracked_senders", c.MaxTrackedSenders);
  if (EqualsIgnoreAsciiCase(k, "libpcap")) return ApplyText(m, "libpcap", c.PacketMonitorSwitch);
  if (EqualsIgnoreAsciiCase(k, "hourly_threshold"))
    return ApplyThreshold(m, "hourly_threshold", c.HourlyThreshold);
  if (EqualsIgnoreAsciiCase(k, "min_threshold"))
    return ApplyThreshold(m, "min_threshold", c.MinuteThreshold);
  if (EqualsIgnoreAsciiCase(k, "whitelist_ips")) return ApplyAddressList(m, c.WhitelistIPs);
  if (EqualsIgnoreAsciiCase(k, "whitelist_emailids"))
    return ApplyList(m, "whitelist_emailids", c.WhitelistEmails);
  if (EqualsIgnoreAsciiCase(k, "whitelist_cwd_prefixes"))
    return ApplyList(m, "whitelist_cwd_prefixes", c.WhitelistCwdPrefixes);
  if (EqualsIgnoreAsciiCase(k, "spam_patterns"))
    return ApplyList(m, "spam_patterns", c.SpamPatterns);
  if (EqualsIgnoreAsciiCase(k, "direct_smtp_ports"))
    return ApplyPorts(m, "direct_smtp_ports", c.DirectSmtpPorts);
  // "alerts" and "actions" are objects; their members are applied by DecodeStrict, which
  // has the object's text. Here only the kind is judged, and null turns everything off.
  for (std::string_view nested : {std::string_view("alerts"), std::string_view("actions")}) {
    if (!EqualsIgnoreAsciiCase(k, nested)) continue;
    if (m.kind == Member::Kind::kNull) {
      if (nested == "alerts") c.Alerts = AlertsConfig{.quietMinutes = 0};
      if (nested == "actions") c.Actions = ActionsConfig{};
      return OkStatus();
    }
    if (m.kind != Member::Kind::kObject) return TypeError(m, nested, "object");
  }
  // "direct_smtp_guard": an object of settings, or only the mode as text.
  if (EqualsIgnoreAsciiCase(k, "direct_smtp_guard")) {
    if (m.kind == Member::Kind::kNull) {
      c.Guard = GuardConfig{};
      return OkStatus();
    }
    if (m.kind == Member::Kind::kString) {
      c.Guard = GuardConfig{};
      return ApplyGuardMode(m, "direct_smtp_guard", c.Guard.mode);
    }
    if (m.kind != Member::Kind::kObject)
      return TypeError(m, "direct_smtp_guard", "object or string");
  }
  if (EqualsIgnoreAsciiCase(k, "retention_days"))
    return ApplyThreshold(m, "retention_days", c.RetentionDays);
  if (EqualsIgnoreAsciiCase(k, "metrics_listen")) return ApplyListenAddress(m, c.MetricsListen);
  if (EqualsIgnoreAsciiCase(k, "exim_log")) return ApplyEximLog(m, c.EximLog);
  if (EqualsIgnoreAsciiCase(k, "account_hourly_threshold"))
    return ApplyThreshold(m, "account_hourly_threshold", c.AccountHourlyThreshold);
  if (EqualsIgnoreAsciiCase(k, "account_min_threshold"))
    return ApplyThreshold(m, "account_min_threshold", c.AccountMinuteThreshold);
  if (EqualsIgnoreAsciiCase(k, "max_tracked_accounts"))
    return ApplyThreshold(m, "max_tracked_accounts", c.MaxTrackedAccounts);
  if (EqualsIgnoreAsciiCase(k, "account_map")) return ApplyText(m, "account_map", c.AccountMap);
  // "limits" is an object too, decoded by DecodeStrict; null removes every limit.
  if (EqualsIgnoreAsciiCase(k, "limits")) {
    if (m.kind == Member::Kind::kNull) c.Limits.clear();
    if (m.kind != Member::Kind::kNull && m.kind != Member::Kind::kObject) {
      return TypeError(m, "limits", "object");
    }
    return OkStatus();
  }
  return OkStatus();  // unknown keys, derived member names included, are ignored
}

// A reading of the document's shape only: the JSON grammar, without judging what a
// string or number stands for (a number too large for a double, an escaped lone
// surrogate or invalid UTF-8 pass). It finds the top-level members, so that values under
// keys the service does not read can never fail the load, while a malformed document
// still does.
class ShapeScanner {
 public:
  struct RawMember {
    std::string_view key;    // the string literal, quotes included
    std::string_view value;  // the value's text
  };

  explicit ShapeScanner(std::string_view text) : t_(text) {}

  // True when the whole text is one well-formed JSON value; `members` then holds the
  // members of a top-level object, and `object` says whether it was one.
  bool Scan() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    SkipSpace();
    const size_t top = p_;
    object_ = p_ < t_.size() && t_[p_] == '{';
    if (!Value(0, top)) return false;
    SkipSpace();
    return p_ == t_.size();
  }
  bool object() const { return object_; }
  const std::vector<RawMember>& members() const { return members_; }

 private:
  static constexpr int kMaxDepth = 512;

  void SkipSpace() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      ++p_;
  }
  bool Lit(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool String() {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    for (++p_; p_ < t_.size(); ++p_) {
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++p_ >= t_.size()) return false;
      const char e = t_[p_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++p_ >= t_.size() || !Hex(t_[p_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Digits() {
    const size_t from = p_;
    while (p_ < t_.size() && Digit(t_[p_])) ++p_;
    return p_ > from;
  }
  bool Number() {
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ < t_.size() && t_[p_] == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }
  // One value at nesting depth `depth`; `top` is where the top-level value starts.
  bool Value(int depth, size_t top) {
    if (depth > kMaxDepth || p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '"') return String();
    if (c == '{' || c == '[') return Container(depth, top);
    if (c == 't') return Lit("true");
    if (c == 'f') return Lit("false");
    if (c == 'n') return Lit("null");
    return Number();
  }
  bool Container(int depth, size_t top) {
    const bool is_object = t_[p_] == '{';
    const bool collect = is_object && p_ == top;
    const char close = is_object ? '}' : ']';
    ++p_;
    SkipSpace();
    if (p_ < t_.size() && t_[p_] == close) {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view key;
      if (is_object) {
        const size_t k = p_;
        if (!String()) return false;
        key = t_.substr(k, p_ - k);
        SkipSpace();
        if (p_ >= t_.size() || t_[p_] != ':') return false;
        ++p_;
        SkipSpace();
      }
      const size_t v = p_;
      if (!Value(depth + 1, top)) return false;
      if (collect) members_.push_back(RawMember{key, t_.substr(v, p_ - v)});
      SkipSpace();
      if (p_ >= t_.size()) return false;
      if (t_[p_] == close) {
        ++p_;
        return true;
      }
      if (t_[p_] != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  std::string_view t_;
  size_t p_ = 0;
  bool object_ = false;
  std::vector<RawMember> members_;
};

// The kind of a JSON value by its first character (the text is known to be well formed).
const char* RawKindName(std::string_view value) {
  switch (value.empty() ? '\0' : value[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// A member's key, decoded (the document was read by the strict reader before, so it
// decodes).
std::string DecodedKey(std::string_view literal) {
  json key = json::parse(literal, nullptr, /*allow_exceptions=*/false);
  return key.is_string() ? key.get<std::string>() : std::string(literal);
}

// Why `name` can never name what `scope` matches, or empty when it can.
std::string_view BadLimitName(LimitScope scope, std::string_view name) {
  if (name.empty()) return "an empty name matches nothing";
  switch (scope) {
    case LimitScope::kDirectory:
      // Exim logs the working directory as the process has it: absolute, no "/" at its
      // end; "/" itself is never counted.
      if (name[0] != '/' || name.back() == '/') {
        return "not an absolute directory without a \"/\" at its end";
      }
      break;
    case LimitScope::kSender:
      if (name.find('@') == std::string_view::npos) return "not an address with an \"@\"";
      break;
    case LimitScope::kDomain:
      if (name.find_first_of("@/ \t") != std::string_view::npos) return "not a domain name";
      break;
    case LimitScope::kLogin:
    case LimitScope::kAccount:
      break;
  }
  return "";
}

// One entry of "limits": {"hourly": N, "minute": N}, at least one of them, each a
// positive integer, the minute's no larger than the hour's.
Result<ThresholdLimit> DecodeLimitEntry(std::string_view text, const std::string& field) {
  Result<std::vector<Member>> members = NestedMembers(text);
  if (!members.ok()) return members.error();
  ThresholdLimit limit;
  for (const Member& m : members.value()) {
    const bool hourly = EqualsIgnoreAsciiCase(m.key, "hourly");
    if (!hourly && !EqualsIgnoreAsciiCase(m.key, "minute")) {
      return Error(
          fmt::format("config field {}: unknown key \"{}\" (hourly or minute)", field, m.key));
    }
    const std::string name = field + (hourly ? ".hourly" : ".minute");
    int64_t& out = hourly ? limit.hourly : limit.minute;
    if (out != 0) return Error(fmt::format("config field {} is given more than once", name));
    if (m.kind == Member::Kind::kNull) return TypeError(m, name, "int64");
    if (Status s = ApplyThreshold(m, name, out); !s.ok()) return s.error();
    if (out <= 0) {
      return Error(
          fmt::format("config field {}: {} is not a positive number of messages", name, out));
    }
  }
  if (limit.hourly == 0 && limit.minute == 0) {
    return Error(fmt::format("config field {}: sets neither hourly nor minute", field));
  }
  if (limit.hourly != 0 && limit.minute > limit.hourly) {
    return Error(fmt::format(
        "config field {}: minute {} is above hourly {} (a minute never counts more than its hour)",
        field, limit.minute, limit.hourly));
  }
  return limit;
}

// The "limits" object: {"<scope>": {"<name>": <entry>, ...}, ...}. Nothing in it is
// ignored: an unknown key, a name or key given twice (letter case ignored where the
// scope ignores it), a name that can never match and a bad entry are errors.
Result<std::vector<LimitEntry>> DecodeLimits(std::string_view text) {
  ShapeScanner scan(text);
  if (!scan.Scan() || !scan.object()) return Error("invalid JSON in config field limits");
  std::vector<LimitEntry> out;
  bool seen[std::size(kLimitScopes)] = {};
  for (const ShapeScanner::RawMember& member : scan.members()) {
    const std::string key = DecodedKey(member.key);
    const LimitScope* scope = nullptr;
    for (const LimitScope& s : kLimitScopes) {
      if (EqualsIgnoreAsciiCase(key, LimitScopeKey(s))) scope = &s;
    }
    if (scope == nullptr) {
      return Error(fmt::format(
          "config field limits: unknown key \"{}\" (directories, logins, senders, domains or "
          "accounts)",
          key));
    }
    const std::string field = fmt::format("limits.{}", LimitScopeKey(*scope));
    if (std::exchange(seen[static_cast<size_t>(*scope)], true)) {
      return Error(fmt::format("config field {} is given more than once", field));
    }
    if (RawKindName(member.value) != std::string_view("object")) {
      return Error(fmt::format("json: cannot unmarshal {} into config field {} of type object",
                               RawKindName(member.value), field));
    }
    ShapeScanner names(member.value);
    if (!names.Scan()) return Error(fmt::format("invalid JSON in config field {}", field));
    std::set<std::string> given;  // the names so far, folded where the scope ignores case
    for (const ShapeScanner::RawMember& n : names.members()) {
      std::string name = DecodedKey(n.key);
      const std::string entry_field = fmt::format("{}.\"{}\"", field, name);
      if (std::string_view why = BadLimitName(*scope, name); !why.empty()) {
        return Error(fmt::format("config field {}: {}", entry_field, why));
      }
      std::string folded = name;
      if (LimitScopeIgnoresCase(*scope)) {
        for (char& c : folded) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
      if (!given.insert(std::move(folded)).second) {
        return Error(fmt::format("config field {} is given more than once{}", entry_field,
                                 LimitScopeIgnoresCase(*scope) ? " (letter case ignored)" : ""));
      }
      if (RawKindName(n.value) != std::string_view("object")) {
        return Error(fmt::format("json: cannot unmarshal {} into config field {} of type object",
                                 RawKindName(n.value), entry_field));
      }
      Result<ThresholdLimit> limit = DecodeLimitEntry(n.value, entry_field);
      if (!limit.ok()) return limit.error();
      out.push_back(LimitEntry{.scope = *scope, .name = std::move(name), .limit = limit.value()});
    }
  }
  return out;
}

// The members the service reads, with everything else left out: the same document
// for the strict reading, minus the values nobody reads. Inside the nested objects of
// settings, the same is done one level down.
std::string KnownMembersOnly(const ShapeScanner& scan, std::span<const std::string_view> known) {
  std::string doc = "{";
  for (const ShapeScanner::RawMember& m : scan.members()) {
    json key = json::parse(m.key, nullptr, /*allow_exceptions=*/false);
    if (!key.is_string() || !IsOneOf(key.get_ref<const std::string&>(), known)) continue;
    if (doc.size() > 1) doc.push_back(',');
    doc.append(m.key).push_back(':');
    // Only top-level keys name nested objects; the nested lists hold no such key.
    std::span<const std::string_view> nested = NestedKeys(key.get_ref<const std::string&>());
    ShapeScanner inner(m.value);
    if (!nested.empty() && inner.Scan() && inner.object()) {
      doc.append(KnownMembersOnly(inner, nested));
    } else {
      doc.append(m.value);
    }
  }
  doc.push_back('}');
  return doc;
}

// Settings that are each well typed but do not fit together.
Status CheckCombination(const AppConfig& c) {
  if (!c.Alerts.webhookUrl.empty()) {
    const std::string_view url = c.Alerts.webhookUrl;
    const bool http = url.size() > 7 && EqualsIgnoreAsciiCase(url.substr(0, 7), "http://");
    const bool https = url.size() > 8 && EqualsIgnoreAsciiCase(url.substr(0, 8), "https://");
    if (!http && !https) {
      return Error("config field alerts.webhook_url: not an http:// or https:// URL");
    }
  }
  for (const auto& [field, argv] : {std::pair{"alerts.command", &c.Alerts.command},
                                    std::pair{"actions.command", &c.Actions.command}}) {
    if (!argv->empty() && (argv->front().empty() || argv->front()[0] != '/')) {
      return Error(
          fmt::format("config field {}: the program must be given by its absolute path", field));
    }
  }
  const ActionsConfig& a = c.Actions;
  for (const auto& [field, kind] :
       {std::pair{"local_script", a.localScript}, std::pair{"local_relay", a.localRelay},
        std::pair{"authenticated", a.authenticated}, std::pair{"direct_smtp", a.directSmtp}}) {
    if (kind == ActionKind::kCommand && a.command.empty()) {
      return Error(fmt::format(
          "config field actions.{}: \"command\" needs a program in actions.command", field));
    }
  }
  for (const std::string& to : c.Alerts.emailTo) {
    // The addresses go into the alert's To: header: one address each, nothing that could
    // end the header or add another.
    if (to.empty() || to.find_first_of("\r\n,;<>\"() \t") != std::string::npos ||
        to.find('@') == std::string::npos) {
      return Error(fmt::format("config field alerts.email_to: \"{}\" is not a plain address", to));
    }
  }
  return OkStatus();
}

Result<AppConfig> DecodeStrict(std::string_view text) {
  TopLevelCollector collector;
  // strict: trailing text after the value is an error; an empty text is one as well.
  bool parsed = json::sax_parse(text, &collector, json::input_format_t::json, /*strict=*/true);
  if (!parsed) return Error(collector.error.empty() ? "invalid JSON" : collector.error);
  if (collector.top_kind != Member::Kind::kNull && collector.top_kind != Member::Kind::kObject) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type config",
                             KindName(collector.top_kind.value_or(Member::Kind::kNull))));
  }
  // The nested objects' text, by member index (the scanner sees the same members).
  std::vector<std::string_view> raw;
  ShapeScanner scan(text);
  if (scan.Scan() && scan.object()) {
    for (const ShapeScanner::RawMember& m : scan.members()) raw.push_back(m.value);
  }
  AppConfig file;
  for (size_t i = 0; i < collector.members.size(); ++i) {
    const Member& m = collector.members[i];
    Status s = ApplyMember(m, file);
    if (!s.ok()) return s.error();
    if (m.kind == Member::Kind::kObject && EqualsIgnoreAsciiCase(m.key, "limits") &&
        i < raw.size()) {
      // A later object replaces an earlier one as a whole.
      Result<std::vector<LimitEntry>> limits = DecodeLimits(raw[i]);
      if (!limits.ok()) return limits.error();
      file.Limits = std::move(limits).value();
      continue;
    }
    if (m.kind != Member::Kind::kObject || NestedKeys(m.key).empty() || i >= raw.size()) continue;
    Result<std::vector<Member>> inner = NestedMembers(raw[i]);
    if (!inner.ok()) return inner.error();
    const bool alerts = EqualsIgnoreAsciiCase(m.key, "alerts");
    const bool guard = EqualsIgnoreAsciiCase(m.key, "direct_smtp_guard");
    // An object replaces an earlier occurrence of its key as a whole.
    if (alerts) file.Alerts = AlertsConfig{.quietMinutes = 0};
    if (guard) file.Guard = GuardConfig{};
    if (!alerts && !guard) file.Actions = ActionsConfig{};
    for (const Member& n : inner.value()) {
      Status ns = alerts  ? ApplyAlertsMember(n, file.Alerts)
                  : guard ? ApplyGuardMember(n, file.Guard)
                          : ApplyActionsMember(n, file.Actions);
      if (!ns.ok()) return ns.error();
    }
  }
  if (Status s = CheckCombination(file); !s.ok()) return s.error();
  return file;
}

}  // namespace

Result<AppConfig> DecodeConfigFile(std::string_view text) {
  ShapeScanner scan(text);
  // A malformed document, or one that is not an object, gets the strict reader's own
  // verdict and wording.
  if (!scan.Scan() || !scan.object()) return DecodeStrict(text);
  return DecodeStrict(KnownMembersOnly(scan, kKnownKeys));
}

std::span<const std::string_view> KnownConfigKeys() { return kKnownKeys; }

std::span<const std::string_view> KnownNestedKeys(std::string_view key) { return NestedKeys(key); }

Result<std::vector<ConfigMember>> ConfigFileMembers(std::string_view text) {
  ShapeScanner scan(text);
  if (!scan.Scan() || !scan.object()) {
    Result<AppConfig> strict = DecodeStrict(text);
    if (!strict.ok()) return strict.error();
    return std::vector<ConfigMember>();
  }
  std::vector<ConfigMember> members;
  for (const ShapeScanner::RawMember& m : scan.members()) {
    json key = json::parse(m.key, nullptr, /*allow_exceptions=*/false);
    // A key whose text the JSON reader refuses (a lone surrogate) is shown as written.
    members.push_back(ConfigMember{key.is_string() ? key.get<std::string>() : std::string(m.key),
                                   std::string(m.value)});
  }
  return members;
}

const char* GuardModeName(GuardMode mode) {
  switch (mode) {
    case GuardMode::kOff:
      return "off";
    case GuardMode::kDetect:
      return "detect";
    case GuardMode::kBlock:
      return "block";
  }
  return "off";
}

const char* ActionKindName(ActionKind kind) {
  switch (kind) {
    case ActionKind::kNone:
      return "none";
    case ActionKind::kHold:
      return "hold";
    case ActionKind::kCommand:
      return "command";
  }
  return "none";
}

Config EffectiveConfig(AppConfig file) {
  Config c;
  c.alerts = file.Alerts;
  if (c.alerts.quietMinutes <= 0) c.alerts.quietMinutes = kDefaultQuietMinutes;
  c.alerts.quietMinutes = std::min(c.alerts.quietMinutes, kMaxQuietMinutes);
  c.actions = file.Actions;
  c.guard = file.Guard;
  c.packetMonitor = file.PacketMonitorSwitch == "enable";
  if (!file.DirectSmtpPorts.empty()) {
    c.directSmtpPorts.clear();
    for (int64_t port : file.DirectSmtpPorts) {
      const auto p = static_cast<uint16_t>(port);  // checked to be 1-65535 when decoded
      if (std::find(c.directSmtpPorts.begin(), c.directSmtpPorts.end(), p) ==
          c.directSmtpPorts.end()) {
        c.directSmtpPorts.push_back(p);
      }
    }
  }
  c.metricsListen = file.MetricsListen;
  // Checked when the file was decoded; a text that fails here was never decoded.
  if (Result<EximLogSetting> log = ParseEximLogSetting(file.EximLog); log.ok()) {
    c.eximLog = std::move(log).value();
  }
  if (file.HourlyThreshold != 0) c.hourlyThreshold = file.HourlyThreshold;
  if (file.MinuteThreshold != 0) c.minuteThreshold = file.MinuteThreshold;
  if (file.MaxTrackedMessages > 0) c.maxTrackedMessages = file.MaxTrackedMessages;
  if (file.MaxTrackedSenders > 0) c.maxTrackedSenders = file.MaxTrackedSenders;
  if (file.RetentionDays > 0) c.retentionDays = file.RetentionDays;
  if (file.MaxTrackedAccounts > 0) c.maxTrackedAccounts = file.MaxTrackedAccounts;
  if (file.AccountHourlyThreshold > 0) c.accountHourlyThreshold = file.AccountHourlyThreshold;
  if (file.AccountMinuteThreshold > 0) c.accountMinuteThreshold = file.AccountMinuteThreshold;
  c.accountMap = file.AccountMap;

  for (std::string_view ip : defaultWhitelistIPs) c.IPMap.emplace(ip);
  c.IPMap.insert(file.WhitelistIPs.begin(), file.WhitelistIPs.end());
  for (const std::string& entry : c.IPMap) {
    // Ranges were checked when the file was decoded; an entry that is neither an address
    // nor a range is matched as written only.
    if (entry.find('/') != std::string::npos) {
      if (Result<IPRange> range = ParseIPRange(entry); range.ok()) {
        c.whitelistRanges.Add(range.value());
      }
    } else if (std::optional<IPBytes> address = ParseIPAddress(entry)) {
      c.whitelistRanges.Add(IPRange{.base = *address, .prefix = 128});
    }
  }
  c.limits = LimitTable(file.Limits);
  for (std::string_view user : defaultWhitelistUsers) c.EmailMap.emplace(user);
  c.EmailMap.insert(file.WhitelistEmails.begin(), file.WhitelistEmails.end());

  c.WhitelistCwdPrefixes.assign(defaultWhitelistCwdPrefixes.begin(),
                                defaultWhitelistCwdPrefixes.end());
  c.WhitelistCwdPrefixes.insert(c.WhitelistCwdPrefixes.end(), file.WhitelistCwdPrefixes.begin(),
                                file.WhitelistCwdPrefixes.end());

  // UTF-8 mode keeps Unicode case folding for "(?i)"; the classifier hands these
  // patterns subjects whose invalid bytes are already replaced.
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& p : file.SpamPatterns) {
    auto re = std::make_shared<const RE2>("(?i)" + p, options);
    if (!re->ok()) continue;
    auto folded = std::make_shared<const RE2>("(?i)" + FoldPatternLiterals(p), options);
    // The folded form keeps the pattern's syntax; should it still not compile, the
    // pattern is matched as written only.
    c.CompiledPatterns.push_back({std::move(re), folded->ok() ? std::move(folded) : nullptr});
  }
  c.file = std::move(file);
  return c;
}

Result<Config> DecodeConfig(std::string_view text) {
  Result<AppConfig> file = DecodeConfigFile(text);
  if (!file.ok()) return file.error();
  return EffectiveConfig(std::move(file).value());
}

Result<Config> LoadConfig(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, kMaxConfigBytes);
  if (!text.ok()) return text.error();
  return DecodeConfig(text.value());
}

}  // namespace mw
