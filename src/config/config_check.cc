/*
 * Turns configurations into text for an operator: warnings about a file that loaded, and one entry
 * for each difference found between two loaded configurations. The warnings draw on two sources.
 * The file's text, split by ConfigFileMembers, still shows unknown and repeated keys, while the
 * loaded Config shows the values as read and those in effect. Unknown top-level keys go through
 * NearestConfigKey, which ranks the known keys by EditDistance and offers one only if it is close.
 * Comparing two configurations needs no text, just the two Config objects. Nothing here alters a
 * configuration or keeps state between calls.
 */
#include "config/config_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <span>

#include "config/ip_ranges.h"
#include "config/load_config.h"

namespace mw {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters pass through as they
// are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts the fewest single-character inserts, deletes and replacements that turn a into b. One row
// of the usual table is enough: before round i, row[j] is the distance from the first i-1
// characters of a to the first j of b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, and
// the last cell, 1, is the answer.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's cell to the upper left, which the single row is about to
    // overwrite.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The three candidates are dropping a character of a, inserting one of b, and replacing,
      // which costs nothing when the characters are equal. row[j] is still the previous round's
      // value here, while row[j - 1] is already this round's.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// Entries of `after` missing from `before` with "+", the reverse with "-".
void ListChange(std::string_view key, const std::vector<std::string>& before,
                const std::vector<std::string>& after, std::vector<std::string>& out) {
  if (before == after) return;
  // With {"a", "b"} before and {"b", "c"} after, the key is followed by +"c" and then -"a".
  std::string text(key);
  for (const std::string& e : after) {
    if (std::find(before.begin(), before.end(), e) == before.end()) text += " +" + Quoted(e);
  }
  for (const std::string& e : before) {
    if (std::find(after.begin(), after.end(), e) == after.end()) text += " -" + Quoted(e);
  }
  // Nothing was appended although the lists differ, as when {"a", "b"} becomes {"b", "a"}; without
  // this the entry would be a bare key.
  if (text.size() == key.size()) text += " reordered";
  out.push_back(std::move(text));
}

}  // namespace

// Only the given key is put in lower case, so the comparison relies on the known keys being in
// lower case already.
std::string NearestConfigKey(std::string_view key) {
  const std::string lower = Lower(key);
  std::string best;
  size_t best_distance = 0;
  for (std::string_view known : KnownConfigKeys()) {
    const size_t d = EditDistance(lower, known);
    // The first known key is taken at any distance, to have something to beat; on a tie the
    // earlier key stays.
    if (best.empty() || d < best_distance) {
      best = std::string(known);
      best_distance = d;
    }
  }
  // Close: a few letters off, or one key's words found in the other ("threshold" for
  // "hourly_threshold").
  const size_t limit = std::max<size_t>(2, best.size() / 3);
  // The allowance grows with the length of the known key: 2 edits for "libpcap" (7 / 3 is 2), 5
  // for "hourly_threshold" (16 / 3 is 5).
  if (best_distance <= limit) return best;
  // Here the first hit in list order wins, not the nearest. Keys under four letters are left out,
  // since so short a text turns up inside many names by chance.
  for (std::string_view known : KnownConfigKeys()) {
    if (lower.size() >= 4 &&
        (known.find(lower) != std::string_view::npos || lower.find(known) != std::string::npos)) {
      return std::string(known);
    }
  }
  return "";
}

// The two arguments must belong together: config has to be what this very text loaded to, or the
// key warnings and the value warnings would speak of different files.
std::vector<std::string> CheckConfigFile(std::string_view text, const Config& config) {
  std::vector<std::string> warnings;
  Result<std::vector<ConfigMember>> members = ConfigFileMembers(text);
  std::map<std::string, int> seen;          // known keys, in lower case, and how often given
  std::map<std::string, std::string> last;  // known keys, in lower case: the value that counts
  // If the text cannot be split into members, only the key warnings are left out; the checks on
  // loaded values below still run.
  if (members.ok()) {
    for (const ConfigMember& member : members.value()) {
      const std::string& key = member.key;
      const std::string lower = Lower(key);
      const auto& known = KnownConfigKeys();
      // Letter case does not make a key unknown: "Hourly_Threshold" counts as "hourly_threshold",
      // and both spellings share one entry in seen and last.
      if (std::find(known.begin(), known.end(), lower) == known.end()) {
        std::string near = NearestConfigKey(key);
        warnings.push_back(near.empty()
                               ? fmt::format("unknown key {} is ignored", Quoted(key))
                               : fmt::format("unknown key {} is ignored (did you mean {}?)",
                                             Quoted(key), Quoted(near)));
      } else {
        // Inside the nested objects, unknown keys are ignored the same way.
        std::span<const std::string_view> nested = KnownNestedKeys(lower);
        // Keys without nested names get an empty list, so their values are never split. A value
        // that fails to split, where an object could stand, adds no warning here.
        Result<std::vector<ConfigMember>> inner =
            nested.empty() ? Result<std::vector<ConfigMember>>(std::vector<ConfigMember>())
                           : ConfigFileMembers(member.value);
        if (inner.ok()) {
          for (const ConfigMember& m : inner.value()) {
            // Nested keys, too, are compared without regard to letter case; the warning names them
            // with their parent, as in "alerts.foo".
            if (std::find(nested.begin(), nested.end(), Lower(m.key)) != nested.end()) continue;
            std::string names;
            for (std::string_view n : nested) names += (names.empty() ? "" : ", ") + std::string(n);
            warnings.push_back(fmt::format("unknown key {} is ignored (known there: {})",
                                           Quoted(lower + "." + m.key), names));
          }
        }
        // Overwritten by each repeat, so it ends up with the value given last.
        last[lower] = member.value;
        // Testing for exactly 2 gives one warning per key, even when it is given three or more
        // times.
        if (++seen[lower] == 2) {
          warnings.push_back(
              fmt::format("key {} is given more than once: the last one counts", Quoted(lower)));
        }
      }
    }
  }

  const AppConfig& f = config.file;
  RE2::Options options;
  // RE2 would otherwise log each bad pattern itself; the reason is passed on through re.error()
  // instead.
  options.set_log_errors(false);
  for (const std::string& p : f.SpamPatterns) {
    RE2 re("(?i)" + p, options);
    if (!re.ok()) {
      warnings.push_back(
          fmt::format("spam_patterns entry {} is dropped: {}", Quoted(p), re.error()));
    } else if (p.empty() || re.Match("", 0, 0, RE2::UNANCHORED, nullptr, 0)) {
      warnings.push_back(fmt::format(
          "spam_patterns entry {} matches every subject: every sender at half a threshold is "
          "reported",
          Quoted(p)));
    }
  }
  for (const std::string& entry : f.WhitelistIPs) {
    // Ranges fail the load when malformed; a single entry is kept as it always was.
    if (entry.find('/') == std::string::npos && !ParseIPAddress(entry)) {
      warnings.push_back(fmt::format(
          "whitelist_ips entry {} is no IP address: it matches only a client address logged "
          "exactly so",
          Quoted(entry)));
    }
  }
  for (const std::string& prefix : f.WhitelistCwdPrefixes) {
    if (prefix.empty()) {
      warnings.push_back(
          "whitelist_cwd_prefixes holds an empty entry: every local script is whitelisted");
    }
  }

  // value is the number as read from the file and effective the one the service works with, so a
  // warning can name both.
  const struct {
    const char* key;
    int64_t value;
    int64_t effective;
  } thresholds[] = {{"hourly_threshold", f.HourlyThreshold, config.hourlyThreshold},
                    {"min_threshold", f.MinuteThreshold, config.minuteThreshold}};
  for (const auto& t : thresholds) {
    // An absent key also reads as 0, so the value alone cannot show whether someone wrote it. The
    // lookup in last settles that: only a 0 that was written is reported, not an absent key or a
    // null.
    if (t.value < 0) {
      warnings.push_back(fmt::format(
          "{} is {}: a negative threshold is taken as it stands and never fires", t.key, t.value));
    } else if (t.value == 0 && last.contains(t.key) && last[t.key] != "null") {
      warnings.push_back(
          fmt::format("{} is 0: the default {} is used instead", t.key, t.effective));
    }
  }
  // Unlike the thresholds, a negative limit is replaced by the default, just as 0 is; only the
  // negative one is reported.
  const struct {
    const char* key;
    int64_t value;
    int64_t effective;
  } limits[] = {{"max_tracked_messages", f.MaxTrackedMessages, config.maxTrackedMessages},
                {"max_tracked_senders", f.MaxTrackedSenders, config.maxTrackedSenders}};
  for (const auto& l : limits) {
    if (l.value < 0) {
      warnings.push_back(
          fmt::format("{} is {}: the default {} is used instead", l.key, l.value, l.effective));
    }
  }

  if (f.RetentionDays < 0) {
    warnings.push_back(fmt::format("retention_days is {}: findings are kept for ever, as with 0",
                                   f.RetentionDays));
  }

  // An empty switch is the plain way to leave the monitor off, so it draws no warning.
  if (!f.PacketMonitorSwitch.empty() && f.PacketMonitorSwitch != "enable") {
    std::string hint;
    // The hint is for near misses such as "Enable" or " enable "; a value such as "yes" gets the
    // warning without it.
    if (Lower(f.PacketMonitorSwitch) == "enable" || Lower(f.PacketMonitorSwitch) == "enabled" ||
        f.PacketMonitorSwitch.find("enable") != std::string::npos) {
      hint = " (write exactly \"enable\", in lower case and without spaces)";
    }
    warnings.push_back(
        fmt::format("libpcap is {}: the packet monitor stays off; only exactly \"enable\" turns it "
                    "on{}",
                    Quoted(f.PacketMonitorSwitch), hint));
  }
  return warnings;
}

// Only holds and mail recipients count; a webhook or a command, for alerts or as an action, does
// not. The returned text doubles as the answer: empty means that no helper is needed.
std::string NeedsEximHelper(const Config& config) {
  const bool holds = config.actions.anyHold();
  const bool mails = !config.alerts.emailTo.empty();
  if (holds && mails) return "holds and mail alerts";
  if (holds) return "holds";
  if (mails) return "mail alerts";
  return "";
}

// Numbers are compared by their effective values, so going from an hourly_threshold of 0 to a
// written 50 reports nothing: both mean 50. The lists passed to ListChange are compared as
// written, which leaves built-in entries out of the report.
std::vector<std::string> DescribeConfigChanges(const Config& before, const Config& after) {
  std::vector<std::string> out;
  const AppConfig& a = before.file;
  const AppConfig& b = after.file;
  if (before.hourlyThreshold != after.hourlyThreshold) {
    out.push_back(
        fmt::format("hourly_threshold {} -> {}", before.hourlyThreshold, after.hourlyThreshold));
  }
  if (before.minuteThreshold != after.minuteThreshold) {
    out.push_back(
        fmt::format("min_threshold {} -> {}", before.minuteThreshold, after.minuteThreshold));
  }
  ListChange("whitelist_ips", a.WhitelistIPs, b.WhitelistIPs, out);
  ListChange("whitelist_emailids", a.WhitelistEmails, b.WhitelistEmails, out);
  ListChange("whitelist_cwd_prefixes", a.WhitelistCwdPrefixes, b.WhitelistCwdPrefixes, out);
  ListChange("spam_patterns", a.SpamPatterns, b.SpamPatterns, out);
  if (before.limits != after.limits) out.push_back("limits changed");
  if (a.PacketMonitorSwitch != b.PacketMonitorSwitch) {
    out.push_back(fmt::format("libpcap {} -> {} (takes effect at the next start)",
                              Quoted(a.PacketMonitorSwitch), Quoted(b.PacketMonitorSwitch)));
  }
  if (before.maxTrackedMessages != after.maxTrackedMessages) {
    out.push_back(fmt::format("max_tracked_messages {} -> {} (takes effect at the next start)",
                              before.maxTrackedMessages, after.maxTrackedMessages));
  }
  // Alerts are compared as a whole and named without values, so webhook URLs and command arguments
  // do not end up in the text.
  if (before.alerts != after.alerts) {
    out.push_back("alerts changed (takes effect at the next start)");
  }
  if (before.actions != after.actions) out.push_back("actions changed");
  if (before.retentionDays != after.retentionDays) {
    out.push_back(
        fmt::format("retention_days {} -> {}", before.retentionDays, after.retentionDays));
  }
  if (before.maxTrackedSenders != after.maxTrackedSenders) {
    out.push_back(fmt::format("max_tracked_senders {} -> {} (takes effect at the next start)",
                              before.maxTrackedSenders, after.maxTrackedSenders));
  }
  if (before.accountHourlyThreshold != after.accountHourlyThreshold) {
    out.push_back(fmt::format("account_hourly_threshold {} -> {}", before.accountHourlyThreshold,
                              after.accountHourlyThreshold));
  }
  if (before.accountMinuteThreshold != after.accountMinuteThreshold) {
    out.push_back(fmt::format("account_min_threshold {} -> {}", before.accountMinuteThreshold,
                              after.accountMinuteThreshold));
  }
  if (before.maxTrackedAccounts != after.maxTrackedAccounts) {
    out.push_back(fmt::format("max_tracked_accounts {} -> {} (takes effect at the next start)",
                              before.maxTrackedAccounts, after.maxTrackedAccounts));
  }
  if (before.accountMap != after.accountMap) {
    out.push_back(fmt::format("account_map {} -> {}", Quoted(a.AccountMap), Quoted(b.AccountMap)));
  }
  // The parsed settings decide whether there is a change, but the texts from the file are what is
  // printed.
  if (before.eximLog != after.eximLog) {
    out.push_back(fmt::format("exim_log {} -> {} (takes effect at the next start)",
                              Quoted(a.EximLog), Quoted(b.EximLog)));
  }
  // These are the ports in effect, so a list that only gains a repeat is no change, and an emptied
  // list shows as 25.
  if (before.directSmtpPorts != after.directSmtpPorts) {
    out.push_back(fmt::format("direct_smtp_ports [{}] -> [{}] (takes effect at the next start)",
                              fmt::join(before.directSmtpPorts, ", "),
                              fmt::join(after.directSmtpPorts, ", ")));
  }
  if (a.MetricsListen != b.MetricsListen) {
    out.push_back(fmt::format("metrics_listen {} -> {} (takes effect at the next start)",
                              Quoted(a.MetricsListen), Quoted(b.MetricsListen)));
  }
  // The hook's mode and directory wait for a start; what its maps hold follows at once.
  const GuardConfig& g = before.guard;
  const GuardConfig& h = after.guard;
  // This entry and the next are independent: a reload that alters both the mode and the allowed
  // users yields two, since one part waits for a start and the other does not.
  if (g.mode != h.mode || g.cgroup != h.cgroup) {
    out.push_back(fmt::format(
        "direct_smtp_guard mode {} -> {}, cgroup {} -> {} (takes effect "
        "at the next start)",
        GuardModeName(g.mode), GuardModeName(h.mode), Quoted(g.cgroup), Quoted(h.cgroup)));
  }
  if (g.allowUsers != h.allowUsers || g.allowGroups != h.allowGroups || g.dryRun != h.dryRun) {
    out.push_back(
        "direct_smtp_guard allowed users, groups or dry_run changed (in the loaded hook now, "
        "with the watched ports)");
  }
  return out;
}

}  // namespace mw
