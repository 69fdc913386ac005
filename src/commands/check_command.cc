/*
 * Builds the report of the `check` command and the exit status that goes with it. A CheckRun
 * object goes through the sections in a fixed order; each appends its text to one string and files
 * what it finds as a start problem, a log problem or a warning, and the verdict is derived from
 * those lists alone. Later sections use what earlier ones stored: the decoded configuration, the
 * hosting panel and the Exim log setting. The log passes through several stages: it is located,
 * its tail is read, syslog wrapping is removed where configured, the lines are counted into a
 * sample, and the sample is judged. The free functions before the class turn settings into text
 * and recognise log lines.
 */
#include "commands/check_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "analyzer/domain_owners.h"
#include "common/shown_text.h"
#include "common/url_text.h"
#include "config/config_check.h"
#include "config/hosting_panels.h"
#include "config/load_config.h"
#include "maillog/arrival_line.h"
#include "maillog/line_scan.h"
#include "maillog/syslog_lines.h"
#include "platform/clock.h"
#include "platform/executables.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/unix_socket.h"
#include "service/guard_policy.h"
#include "store/db_inspect.h"

namespace mw {
namespace {

// What makes systemd run the generator again and the service start with its result.
constexpr std::string_view kGuardApply = "systemctl daemon-reload && systemctl restart mailwarden";

// An empty list becomes "(none)", so a setting without entries does not leave a bare colon in the
// report.
std::string Joined(const std::vector<std::string>& items) {
  return items.empty() ? "(none)" : fmt::format("{}", fmt::join(items, ", "));
}

// Copies the set so that the report lists its entries in sorted order, whatever order the
// container iterates in.
template <typename Set>
std::vector<std::string> Sorted(const Set& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The last `n` lines of the file, read from at most its last 8 MiB.
Result<std::vector<std::string>> TailLines(FileSystem& fs, const std::string& path, int n) {
  Result<std::unique_ptr<ReadableFile>> opened = fs.OpenRead(path);
  if (!opened.ok()) return opened.error();
  ReadableFile& f = *opened.value();
  Result<FileInfo> info = f.Stat();
  if (!info.ok()) return info.error();
  constexpr int64_t kMaxTail = 8 << 20;
  // A 10 MiB file is read from offset 2 MiB, a file of 8 MiB or less from 0. A value above 0 also
  // tells the loop below that the first line in the buffer may be incomplete.
  const int64_t from = std::max<int64_t>(0, info.value().size - kMaxTail);
  if (Status s = f.Seek(from); !s.ok()) return s.error();
  std::string data;
  char buf[65536];
  // The size is tested before each read, so the loop ends even if the log keeps growing meanwhile;
  // it can take less than one buffer more than 8 MiB.
  while (data.size() < static_cast<size_t>(kMaxTail)) {
    Result<size_t> r = f.Read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    if (r.value() == 0) break;
    data.append(buf, r.value());
  }
  std::vector<std::string> lines;
  size_t end = data.size();
  // The last newline ends the last line and does not start another: "a\nbb\n" is two lines, not
  // three.
  if (end > 0 && data[end - 1] == '\n') --end;
  // Walks backwards from the end, so lines before the wanted ones are never split. For "a\nbb\n",
  // end starts at 4, the newline at 1 gives "bb", then end is 1, no newline is left and "a" is
  // taken from 0. An `n` of 0 or less gives no lines.
  while (end > 0 && static_cast<int>(lines.size()) < n) {
    const size_t nl = data.rfind('\n', end - 1);
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    // A first line cut by the 8 MiB window is not a whole line.
    if (nl == std::string::npos && from > 0) break;
    lines.push_back(data.substr(start, end - start));
    if (nl == std::string::npos) break;
    end = nl;
  }
  // The lines were collected last first. The sample needs them in file order, or its first
  // unreadable line would be the latest one.
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// For display: the arguments are joined by single spaces without quoting, so an argument that
// holds a space looks like two.
std::string Words(const std::vector<std::string>& argv) {
  return fmt::format("{}", fmt::join(argv, " "));
}

// Gives "off" when no channel is set. Otherwise the configured channels come in a fixed order, and
// the quiet period is always the last part.
std::string DescribeAlerts(const AlertsConfig& a) {
  if (!a.anyChannel()) return "off";
  std::vector<std::string> parts;
  if (!a.emailTo.empty()) parts.push_back("email to " + Joined(a.emailTo));
  // Shown in the form UrlWithoutCredentials returns; printing the configured value itself would
  // copy whatever it carries into the report.
  if (!a.webhookUrl.empty()) parts.push_back("webhook " + UrlWithoutCredentials(a.webhookUrl));
  if (!a.command.empty()) parts.push_back("command " + Words(a.command));
  parts.push_back(fmt::format("quiet period {} min", a.quietMinutes));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// "off" needs all three to be absent: an action, a command and dry run. With dry run alone the
// whole line is printed, so the setting stays visible. The account action is named only when it is
// set.
std::string DescribeActions(const ActionsConfig& a) {
  if (!a.anyAction() && a.command.empty() && !a.dryRun) return "off";
  std::string out = fmt::format("local_script {}, local_relay {}, authenticated {}, direct_smtp {}",
                                ActionKindName(a.localScript), ActionKindName(a.localRelay),
                                ActionKindName(a.authenticated), ActionKindName(a.directSmtp));
  if (a.account != ActionKind::kNone) out += fmt::format(", account {}", ActionKindName(a.account));
  if (!a.command.empty()) out += "; command " + Words(a.command);
  if (a.dryRun) out += "; dry run (logs what would be done, does nothing)";
  return out;
}

// The limits in force, one line each, most specific scope first, names sorted.
std::string DescribeLimits(const std::vector<LimitEntry>& entries) {
  if (entries.empty()) return "  limits: (none)\n";
  // Pointers are sorted instead of entries, so the configuration keeps its own order and no entry
  // is copied. They stay valid because `entries` is not changed here.
  std::vector<const LimitEntry*> sorted;
  for (const LimitEntry& e : entries) sorted.push_back(&e);
  // Scopes compare by their own value, so the promised order of scopes rests on how the scope type
  // orders its values; names decide within one scope. The string views spare a copy of both names
  // in each comparison.
  std::sort(sorted.begin(), sorted.end(), [](const LimitEntry* a, const LimitEntry* b) {
    return std::pair(a->scope, std::string_view(a->name)) <
           std::pair(b->scope, std::string_view(b->name));
  });
  std::string out =
      "  limits (each window from the first entry that sets it: directory, login or sender, "
      "then domain, then account, then the thresholds above):\n";
  for (const LimitEntry* e : sorted) {
    std::vector<std::string> set;
    // A window that is not above 0 is not set by this entry and is left out, since its limit then
    // comes from a broader entry. An entry with hourly 100 and minute 0 prints just "100/hr".
    if (e->limit.hourly > 0) set.push_back(fmt::format("{}/hr", e->limit.hourly));
    if (e->limit.minute > 0) set.push_back(fmt::format("{}/m", e->limit.minute));
    out += fmt::format("    {} \"{}\": {}\n", LimitScopeKey(e->scope), ShownText(e->name),
                       fmt::join(set, ", "));
  }
  return out;
}

// How to change Exim's log_selector: Debian's Exim builds its configuration from macros,
// and with its default (non-split) configuration only the macro file is read.
std::string SelectorFixText(const std::string& debian_dir) {
  // The presence of this file is what marks a Debian setup. The empty text returned otherwise is
  // appended to messages as it is, which is also why the advice starts with a space.
  if (::access((debian_dir + "/update-exim4.conf.conf").c_str(), F_OK) != 0) return "";
  return fmt::format(
      " (Debian: set MAIN_LOG_SELECTOR = +smtp_protocol_error +smtp_syntax_error "
      "+tls_certificate_verified +tls_peerdn +arguments +subject +pid (Debian's defaults "
      "and the missing ones) in {0}/exim4.conf.localmacros, or in "
      "{0}/conf.d/main/000_localmacros with the split configuration; then run "
      "update-exim4.conf and restart exim4. Appending log_selector to "
      "conf.d/main/90_exim4-config_log_selector has no effect with the default non-split "
      "configuration)",
      debian_dir);
}

// Whether `text` at `at` starts with an Exim message ID: 6-6-2 characters (up to Exim
// 4.96) or 6-11-4 (from 4.97 on), each part of letters and digits.
bool MessageIdAt(std::string_view text, size_t at) {
  // True when `n` letters or digits stand at `from`. The length is tested first, so a text that
  // ends too early gives false and is not read past its end.
  auto part = [&](size_t from, size_t n) {
    if (from + n > text.size()) return false;
    for (size_t i = from; i < from + n; ++i) {
      const char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        return false;
      }
    }
    return true;
  };
  // Both forms begin with six characters and a dash. In "1rAbCd-0001Xy-2B" the dash is at 6,
  // `second` is 7, the next dash is at 13 and the last part fills 14 and 15, which ends the text
  // at 16.
  if (!part(at, 6) || at + 6 >= text.size() || text[at + 6] != '-') return false;
  const size_t second = at + 7;
  for (const auto& [mid, last] : {std::pair<size_t, size_t>{6, 2}, {11, 4}}) {
    const size_t dash = second + mid;
    // The ID must be followed by a space or the end of the text; otherwise the start of a longer
    // word would pass. An ID of the long form fails the first round, because a letter or digit
    // stands where the short form has its second dash.
    if (part(second, mid) && dash < text.size() && text[dash] == '-' && part(dash + 1, last) &&
        (dash + 1 + last == text.size() || text[dash + 1 + last] == ' ')) {
      return true;
    }
  }
  return false;
}

// Whether the line holds an Exim message ID followed by one of Exim's flags for a
// message line, wherever it starts: Exim wrote it, whatever came in front of it.
bool LooksLikeMessageLine(std::string_view line) {
  // 16 is the length of the shortest ID (6-6-2 with two dashes), so no start is tried where none
  // fits. The limit of 200 bounds how long a prefix in front of the ID may be.
  for (size_t at = 0; at + 16 <= line.size() && at < 200; ++at) {
    // An ID may start the line or follow a space, "]" or ":". Without this test the tail of a
    // longer word could be taken for one.
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ']' && line[at - 1] != ':') continue;
    if (!MessageIdAt(line, at)) continue;
    // The first ID found decides the answer. A later one is not tried, so an ID quoted further on
    // in the text cannot turn the line into a message line.
    const size_t after = line.find(' ', at);
    if (after == std::string_view::npos) return false;
    const std::string_view rest = line.substr(after + 1);
    for (std::string_view flag : {"<= ", "=> ", "-> ", "** ", "== ", "*> "}) {
      if (rest.substr(0, flag.size()) == flag) return true;
    }
    // "Completed" may end the line or be followed by more fields. The second test includes the
    // space, so a longer word with the same beginning does not count.
    return rest == "Completed" || rest.substr(0, 10) == "Completed ";
  }
  return false;
}

// Exim's lines out of the lines of a syslog file, unwrapped as the service unwraps them.
std::vector<std::string> EximLinesOfSyslog(const std::vector<std::string>& lines) {
  class Collect final : public LineSink {
   public:
    // Stores a copy of the text, so the collected lines do not depend on the storage behind the
    // view.
    void ProcessLine(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  Collect collect;
  SyslogLineSink unwrap(collect);
  for (const std::string& line : lines) unwrap.ProcessLine(line);
  unwrap.EndOfRead();
  // The explicit move matters: a member of a local object is not moved by a plain return, so every
  // line would be copied.
  return std::move(collect.lines);
}

// Whether a syslog daemon wrote the line for Exim: "<host> exim[<pid>]: " or "exim4: "
// after a traditional or RFC 3339 stamp, before Exim's own text.
bool LooksLikeSyslogLine(std::string_view line) {
  // Searching only the first 120 bytes keeps a tag quoted later, for example in a subject, from
  // counting. Each tag begins with a space, so it has to follow something such as the host name.
  const std::string_view head = line.substr(0, 120);
  for (std::string_view tag : {" exim[", " exim4[", " exim: ", " exim4: "}) {
    if (head.find(tag) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Sorts each line into one kind: directory line, readable message line, unreadable message line,
// or neither. Those kinds never overlap, and the arrival counters are a part of messageLines,
// which lets the judging methods compare the counters directly.
EximLogSample SampleEximLog(const std::vector<std::string>& lines) {
  EximLogSample s;
  for (const std::string& line : lines) {
    ++s.lines;
    std::string_view pid;
    // Counted before the kind of the line is known, so directory lines with a [pid] are included;
    // the warning about pairing scripts with their mail depends on that.
    if (AfterStampAndPid(line, &pid) != 0 && !pid.empty()) ++s.linesWithPid;
    std::string_view dir;
    if (ReadDirectoryLine(line, &dir)) {
      ++s.directoryLines;
      continue;
    }
    LineMatch m;
    if (!MatchLine(line, &m)) {
      // A line that does not match is no sign of trouble by itself, since a log holds other lines
      // too. It counts as unreadable when it carries a message ID and a flag.
      if (LooksLikeMessageLine(line)) {
        // The old value is tested, so the first such line is kept as the example and later ones
        // just raise the count.
        if (s.unreadableMessageLines++ == 0) s.firstUnreadable = line;
        if (LooksLikeSyslogLine(line)) ++s.syslogLines;
      }
      continue;
    }
    ++s.messageLines;
    if (m.flag != "<=") continue;
    ++s.arrivals;
    // A fresh record for each arrival; a reused one could carry the protocol or login of one
    // message into the counts of the next.
    EmailTransaction record;
    extractKV(m.rest, record);
    if (record.Protocol == "local") ++s.localArrivals;
    if (!record.AuthUser.empty()) ++s.arrivalsWithAuth;
    if (HasField(m.rest, "T")) ++s.arrivalsWithSubject;
  }
  return s;
}

namespace {

// One run of `check`: what it prints and what it found, section by section.
class CheckRun {
 public:
  // `paths`, `fs` and `clock` are kept by reference and must outlive the run. `hooks` may be null;
  // the connection hook is then reported as not probed.
  CheckRun(const CheckPaths& paths, FileSystem& fs, const Clock& clock, ConnectHooks* hooks)
      : paths_(paths), fs_(fs), clock_(clock), hooks_(hooks) {}

  // The order matters. The configuration comes first because other sections test config_, and the
  // panel comes before the accounts and the log comparison, which read panel_. LocateEximLog sets
  // setting_, which both calls after it need. Verdict must come last, since any section may still
  // add to the lists.
  CheckReport Run() {
    CheckConfiguration();
    CheckHostingPanel();
    CheckEximHelper();
    CheckAccounts();
    CheckServiceLog();
    const std::string followed = LocateEximLog();
    ComparePanelLog(followed);
    if (!followed.empty()) SampleEximLog(followed);
    CheckEventDatabase();
    return Verdict();
  }

 private:
  // Read exactly as the service reads it.
  void CheckConfiguration() {
    out_ += fmt::format("Configuration {}:\n", paths_.config);
    Result<std::string> text = ReadWholeFile(paths_.config);
    // A file that cannot be read and a text that does not decode both end as an error in config_,
    // so the one branch below reports either.
    config_ = text.ok() ? DecodeConfig(text.value()) : Result<Config>(text.error());
    if (!config_.ok()) {
      out_ += fmt::format("  does not load: {}\n", config_.error().text());
      problems_.push_back(
          fmt::format("the configuration does not load (the service logs \"Failed to load config: "
                      "{}\" and exits)",
                      config_.error().text()));
      // config_ stays an error: the helper and account sections then print nothing, while the log
      // is still looked for with a default setting.
      return;
    }
    const Config& c = config_.value();
    out_ += fmt::format("  hourly_threshold: {}/hr\n", c.hourlyThreshold);
    out_ += fmt::format("  min_threshold: {}/m\n", c.minuteThreshold);
    out_ += fmt::format("  whitelist_ips: {}\n", Joined(Sorted(c.IPMap)));
    out_ += fmt::format("  whitelist_emailids: {}\n", Joined(Sorted(c.EmailMap)));
    out_ += fmt::format("  whitelist_cwd_prefixes: {}\n", Joined(c.WhitelistCwdPrefixes));
    out_ += DescribeLimits(c.file.Limits);
    std::vector<std::string> patterns;
    // substr(4) relies on each compiled pattern starting with the four characters "(?i)". If that
    // prefix changes where the patterns are compiled, it has to change here too.
    for (const SpamPattern& re : c.CompiledPatterns)
      patterns.push_back(re.asWritten->pattern().substr(4));  // "(?i)"
    out_ += fmt::format("  spam_patterns in use: {}\n", Joined(patterns));
    out_ += fmt::format("  packet monitor: {}\n", c.packetMonitor ? "on" : "off");
    // DescribeDetector returns its text but may also add a warning. DescribeGuardRights appends
    // its own line, or none when there is nothing to tell.
    out_ += fmt::format("  direct SMTP detector: {}\n", DescribeDetector(c));
    DescribeGuardRights(c);
    out_ += fmt::format("  metrics: {}\n", c.metricsListen.empty()
                                               ? std::string("off")
                                               : "http://" + c.metricsListen + "/metrics");
    out_ += fmt::format("  table limits: {} messages, {} senders\n", c.maxTrackedMessages,
                        c.maxTrackedSenders);
    out_ += fmt::format("  alerts: {}\n", DescribeAlerts(c.alerts));
    out_ += fmt::format("  actions: {}\n", DescribeActions(c.actions));
    out_ += c.retentionDays > 0 ? fmt::format("  retention_days: {} (older findings are deleted)\n",
                                              c.retentionDays)
                                : std::string("  retention_days: 0 (findings are kept for ever)\n");
    // Reached only with a configuration that decoded, so the text was read and text.value() is
    // valid. These findings are warnings and do not change the exit status.
    for (std::string& w : CheckConfigFile(text.value(), c)) warnings_.push_back(std::move(w));
  }

  // Which panel's Exim this is, and what of it the service uses. Paths only: what is in
  // the files is checked in the sections of their own.
  void CheckHostingPanel() {
    // Left empty when no panel is found; the account and log sections test panel_ before they
    // compare anything with it.
    panel_ = FindHostingPanel(fs_);
    if (!panel_) {
      out_ += kNoHostingPanelText;
      return;
    }
    const FoundPanel& p = *panel_;
    out_ += fmt::format("Hosting panel: {} ({} found)\n", p.panel->name, p.marker);
    // Prints one of three things: nothing when the panel names no such file, the paths tried when
    // none of them exists, or the path found with what the service uses it for.
    auto line = [&](std::string_view what, const PanelCandidates& candidates,
                    const std::string& found, std::string_view use) {
      if (candidates[0].empty()) return;
      if (found.empty()) {
        out_ += fmt::format("  {}: not found at {}\n", what, JoinedCandidates(candidates));
      } else {
        out_ += fmt::format("  {}: {}: {}\n", what, found, use);
      }
    };
    line("Exim", p.panel->eximBinary, p.eximBinary,
         "reads spool headers and freezes held messages (exim -Mvh, -Mf); sends mail alerts");
    line("spool", p.panel->spool, p.spool, "read only through Exim's own commands");
    line("main log", p.panel->mainLog, p.mainLog, "followed unless exim_log names another");
    line("domain owner map", p.panel->domainMap, p.domainMap,
         "gives SMTP logins their account unless account_map names another");
    // The Exim the service runs is the first of its own list, which may be another one.
    for (const std::string& candidate : kEximBinaryCandidates) {
      // Only the first candidate that exists matters, hence the break after it. If it is the
      // panel's own binary, or the panel's binary was not found, there is no warning.
      if (!fs_.Stat(candidate).ok()) continue;
      if (!p.eximBinary.empty() && candidate != p.eximBinary) {
        warnings_.push_back(fmt::format("the service runs the Exim at {}, not {}'s {}", candidate,
                                        p.panel->name, p.eximBinary));
      }
      break;
    }
  }

  static std::string JoinedCandidates(const PanelCandidates& candidates) {
    std::string out;
    for (std::string_view c : candidates) {
      if (c.empty()) continue;
      // The separator depends on the text so far and not on the position, so skipped empty entries
      // leave no stray comma.
      if (!out.empty()) out += ", ";
      out += c;
    }
    return out;
  }

  // A panel's server whose followed log is not the panel's own is most likely following a
  // stale file: worth a warning, never a refusal (the administrator may have set it).
  void ComparePanelLog(const std::string& followed) {
    if (!panel_ || panel_->mainLog.empty() || followed.empty()) return;
    // The comparison is for a log picked from the standard candidates. A log named by exim_log is
    // taken as a deliberate choice.
    if (setting_.kind != EximLogSetting::Kind::kCandidates) return;
    if (followed == panel_->mainLog) return;
    warnings_.push_back(fmt::format("the Exim log followed is {}, not {}'s {}", followed,
                                    panel_->panel->name, panel_->mainLog));
  }

  // Under its unit the service may not switch users, and neither may the Exim it starts:
  // holds (dry runs too read spool headers) and mail alerts go to the Exim helper.
  void CheckEximHelper() {
    if (!config_.ok()) return;
    // Names what needs the helper, for use in the sentences below; empty when the configuration
    // needs it for nothing, and then the section is left out.
    const std::string what = NeedsEximHelper(config_.value());
    if (what.empty()) return;
    out_ += fmt::format("Exim helper {}:\n", paths_.eximHelperSocket);
    if (::access(paths_.systemdRuntime.c_str(), F_OK) != 0) {
      out_ +=
          fmt::format("  systemd does not run here: the service runs Exim itself for {}\n", what);
      return;
    }
    if (IsSocketAt(paths_.eximHelperSocket)) {
      out_ += fmt::format("  listening: under its unit the service hands {} to it\n", what);
      return;
    }
    out_ += "  missing\n";
    // A warning and not a problem: the service still starts without the socket, so the exit status
    // is not affected.
    warnings_.push_back(fmt::format(
        "{} cannot work under the service's unit: the Exim helper's socket {} is missing "
        "(the unit keeps Exim from switching users; run: systemctl enable --now "
        "mailwarden-exim.socket)",
        what, paths_.eximHelperSocket));
  }

  // The account counters and the domain owner map, read as the service reads it.
  void CheckAccounts() {
    if (!config_.ok()) return;
    const Config& c = config_.value();
    // 0 or less means the threshold is off; 30 with the unit "h" becomes "30/h".
    auto threshold = [](int64_t t, std::string_view unit) {
      return t > 0 ? fmt::format("{}/{}", t, unit) : std::string("off");
    };
    out_ += "Accounts:\n";
    out_ += fmt::format("  account thresholds: {} per hour, {} per minute; at most {} accounts\n",
                        threshold(c.accountHourlyThreshold, "h"),
                        threshold(c.accountMinuteThreshold, "m"), c.maxTrackedAccounts);
    // The owner source wants a logger, but its records do not belong in the report. What matters
    // is asked from the source afterwards. The writer, the logger and the source are declared in
    // this order because each is handed to the next.
    class Discard final : public LogWriter {
     public:
      void Write(std::string_view) override {}
    } discard;
    Logger quiet(clock_, discard);
    DomainOwnerSource source(fs_, clock_, quiet);
    // Has to come before the questions below: the path, the map and the problem describe the
    // outcome of this reading.
    source.Refresh(c.accountMap);
    if (source.Path().empty()) {
      out_ += "  domain owner map: none (no panel map; logins count without an account)\n";
      return;
    }
    if (const DomainOwnerMap* map = source.Current()) {
      out_ += fmt::format("  domain owner map {}: {} domains of {} accounts\n", source.Path(),
                          map->owners.size(), map->accounts.size());
    } else {
      out_ += fmt::format("  domain owner map {}: not usable\n", source.Path());
    }
    // Compared only when account_map is not set, for the same reason as with the Exim log: a path
    // the administrator chose is not questioned.
    if (c.accountMap.empty() && panel_ && !panel_->domainMap.empty() &&
        source.Path() != panel_->domainMap) {
      warnings_.push_back(fmt::format("the domain owner map read is {}, not {}'s {}", source.Path(),
                                      panel_->panel->name, panel_->domainMap));
    }
    // Tested apart from the map itself, because a map can be usable and still have a problem. The
    // report then shows both its counts and this warning.
    if (!source.Problem().empty()) {
      warnings_.push_back(
          fmt::format("the domain owner map {}: {} (logins of the domains it "
                      "does not give count without an account)",
                      source.Path(), source.Problem()));
    }
  }

  // Its directory must exist and take the file.
  void CheckServiceLog() {
    const std::string log_dir = DirName(paths_.serviceLog);
    out_ += fmt::format("Service log {}:\n", paths_.serviceLog);
    const bool log_exists = ::access(paths_.serviceLog.c_str(), F_OK) == 0;
    // An existing log must be writable itself; a missing one needs a directory that can be written
    // to. access() tests with the real user ID of this process, so the answer holds for the user
    // who runs the check.
    if (::access(log_exists ? paths_.serviceLog.c_str() : log_dir.c_str(), W_OK) == 0) {
      out_ += log_exists ? "  writable\n" : "  not there yet; its directory takes it\n";
      return;
    }
    // Taken right after the failed access(), before another call can change errno.
    const std::string why = ErrnoText(errno);
    out_ += fmt::format("  cannot be written: {}\n", why);
    problems_.push_back(fmt::format("the service log {} cannot be opened for writing ({})",
                                    paths_.serviceLog, why));
  }

  // The Exim log the service would follow: the configured one, or the first candidate in
  // the service's order. Empty when there is none to sample.
  std::string LocateEximLog() {
    // Without a usable configuration a default setting stands in, so one run can report on the log
    // as well as on the configuration.
    setting_ = config_.ok() ? config_.value().eximLog : EximLogSetting{};
    std::string followed =
        setting_.kind == EximLogSetting::Kind::kCandidates ? FirstCandidate() : ConfiguredLog();
    // An empty path means that the service would exit, except for a dated log whose file is still
    // to come; waitingForFile_ marks that case.
    if (followed.empty() && !waitingForFile_) {
      problems_.push_back(
          "no Exim log found (the service logs \"Fatal Error: could not find exim log file in "
          "standard locations\" and exits)");
    }
    return followed;
  }

  std::string ConfiguredLog() {
    out_ += fmt::format("Exim log (exim_log {}):\n", DescribeEximLogSetting(setting_));
    // Read once, so the file located and the one printed as today's belong to the same day even if
    // midnight passes in between.
    const WallTime now = clock_.WallNow();
    // The mw:: is needed: inside the class the plain name finds the member function, which takes
    // no arguments.
    Result<LocatedEximLog> located =
        mw::LocateEximLog(fs_, setting_, paths_.eximLogCandidates, now);
    const bool dated = setting_.kind == EximLogSetting::Kind::kDated;
    if (dated) {
      Result<DatedLogPath> pattern = DatedLogPath::Parse(setting_.path);
      if (pattern.ok()) {
        out_ += fmt::format("  today's file: {}\n", pattern.value().PathFor(LocalDateNumber(now)));
      }
    }
    // Returns with waitingForFile_ still false, so the caller records that no log was found.
    if (!located.ok()) {
      out_ += fmt::format("  {}\n", EximLogTriedText(setting_, paths_.eximLogCandidates));
      return "";
    }
    const std::string& path = located.value().path;
    // A located path need not exist yet, so this decides. A missing file of a dated log is waited
    // for; with the other kinds the empty result becomes a start problem.
    Result<FileInfo> st = fs_.Stat(path);
    if (st.ok()) {
      out_ += fmt::format("  {}: found, {} bytes: followed\n", path, st.value().size);
      return path;
    }
    if (dated) {
      // Nothing to sample yet; the service starts and waits for the file.
      waitingForFile_ = true;
      out_ +=
          fmt::format("  no file of the pattern yet: {} is followed once Exim creates it\n", path);
    } else {
      out_ += fmt::format("  {}: {}\n", path, st.error().text());
    }
    return "";
  }

  std::string FirstCandidate() {
    out_ += "Exim log (candidates in order):\n";
    std::string followed;
    // Goes on after the first hit, so the report also shows the candidates that exist but are
    // passed over. The first one found is never replaced.
    for (const std::string& candidate : paths_.eximLogCandidates) {
      Result<FileInfo> st = fs_.Stat(candidate);
      if (!st.ok()) {
        out_ += fmt::format("  {}: not found\n", candidate);
      } else if (followed.empty()) {
        followed = candidate;
        std::string link;
        Result<std::string> target = fs_.ResolvePath(candidate);
        // The target is shown only when it differs from the candidate, that is, when a link is
        // involved.
        if (target.ok() && target.value() != candidate) link = " -> " + target.value();
        out_ +=
            fmt::format("  {}{}: found, {} bytes: followed\n", candidate, link, st.value().size);
      } else {
        out_ += fmt::format("  {}: found, not followed (an earlier one is)\n", candidate);
      }
    }
    return followed;
  }

  // Whether the log's last lines carry what the rules need.
  void SampleEximLog(const std::string& followed) {
    Result<std::vector<std::string>> tail = TailLines(fs_, followed, kCheckedLogLines);
    // This warning does not depend on the tail having been read. The unwrapping below must come
    // before the sampling, which expects Exim's own time stamp at the start of a line.
    if (setting_.kind == EximLogSetting::Kind::kSyslog) {
      warnings_.push_back(
          "the Exim log is read from syslog: any local account can write lines tagged exim "
          "there, which are read as Exim's; Exim's own main log (log_file_path) is written by "
          "Exim alone");
      if (tail.ok()) tail = SyslogEximLines(followed, tail.value());
    }
    if (!tail.ok()) {
      out_ += fmt::format("  cannot be read: {}\n", tail.error().text());
      // A warning only, because the failure may concern just the user who runs the check.
      warnings_.push_back(fmt::format("the Exim log cannot be read here: {}", tail.error().text()));
      return;
    }
    const EximLogSample s = mw::SampleEximLog(tail.value());
    out_ += fmt::format(
        "  last {} lines: {} arrivals ({} local), {} cwd= lines, T= on {} arrivals, A= on {} "
        "arrivals, [pid] on {} lines\n",
        s.lines, s.arrivals, s.localArrivals, s.directoryLines, s.arrivalsWithSubject,
        s.arrivalsWithAuth, s.linesWithPid);
    if (s.unreadableMessageLines > 0) {
      out_ += fmt::format(
          "  {} lines look like Exim's message lines but cannot be read; the first: {}\n",
          s.unreadableMessageLines, ShownText(s.firstUnreadable.substr(0, 200)));
    }
    JudgeLineForms(followed, s);
    JudgeFields(s);
  }

  // Exim's own lines out of a syslog file, as the service reads them.
  std::vector<std::string> SyslogEximLines(const std::string& followed,
                                           const std::vector<std::string>& file) {
    std::vector<std::string> exim = EximLinesOfSyslog(file);
    out_ += fmt::format("  last {} lines written through syslog: {} of them Exim's\n", file.size(),
                        exim.size());
    // An empty file gives no complaint, since there is nothing to judge. Lines of which none is
    // Exim's are a log problem, as the service would see no mail.
    if (!file.empty() && exim.empty()) {
      logProblems_.push_back(fmt::format(
          "none of the last {} lines of {} is a line of Exim's in a form the service reads "
          "(\"<host> exim[<pid>]: \" or \"exim4: \" after the syslog stamp, then Exim's own time "
          "stamp: Exim's syslog_timestamp must stay on)",
          file.size(), followed));
    }
    return exim;
  }

  // Whether the lines are in a form the service reads at all.
  void JudgeLineForms(const std::string& followed, const EximLogSample& s) {
    // The majority decides: 30 unreadable against 20 readable lines is a log problem and makes the
    // check fail, while 20 against 30, or equal numbers, is a warning.
    if (s.unreadableMessageLines > s.messageLines) {
      // Most of what Exim wrote is lost on the service: it would start and find nothing.
      if (s.syslogLines * 2 > s.unreadableMessageLines) {
        // More than half of the unreadable lines carry a syslog tag: 16 of 30 gives 32 > 30 and
        // this advice, 15 of 30 gives 30 and the general one.
        logProblems_.push_back(fmt::format(
            "the Exim log at {} holds syslog lines ({} of the last {}): set \"exim_log\" to "
            "\"syslog:{}\" in the configuration so that only Exim's lines are read, without the "
            "syslog prefix",
            followed, s.syslogLines, s.lines, followed));
      } else {
        logProblems_.push_back(fmt::format(
            "{} of the last {} lines of the Exim log look like Exim's message lines but are not "
            "in a form the service reads (each line must start with Exim's own time stamp: "
            "check log_file_path and that nothing rewrites the lines)",
            s.unreadableMessageLines, s.lines));
      }
    } else if (s.unreadableMessageLines > 0) {
      warnings_.push_back(fmt::format(
          "{} of the last {} lines of the Exim log look like Exim's message lines but cannot be "
          "read; they are not counted",
          s.unreadableMessageLines, s.lines));
    }
    // Without directory lines there is nothing to pair, so a missing [pid] is not mentioned. A
    // single line with one is enough to keep the warning away.
    if (s.directoryLines > 0 && s.linesWithPid == 0) {
      warnings_.push_back(
          "no [pid] after the time stamps: a script's working directory is paired with its "
          "mail by account and order only; add +pid to Exim's log_selector to pair them "
          "exactly");
    }
  }

  // Whether Exim's log_selector writes the fields the rules read.
  void JudgeFields(const EximLogSample& s) {
    // Must return here: with no arrivals the tests below would find every field missing. If most
    // message lines were unreadable, JudgeLineForms has already reported the cause and no second
    // message is added.
    if (s.arrivals == 0) {
      if (s.unreadableMessageLines <= s.messageLines) {
        warnings_.push_back(
            "no arrivals (<= lines) in the last lines of the Exim log: the fields could not be "
            "checked");
      }
      return;
    }
    const std::string fix_selector = SelectorFixText(paths_.debianEximDir);
    // Directory lines are expected only where local mail arrives, so a server with SMTP arrivals
    // alone gets no complaint.
    if (s.localArrivals > 0 && s.directoryLines == 0) {
      logProblems_.push_back(
          "no cwd= lines although there are local arrivals: local scripts cannot be told "
          "apart; add +arguments to Exim's log_selector" +
          fix_selector);
    }
    // Fires when not one arrival has the field. One with T= proves that the selector writes it,
    // and other arrivals may simply have no subject.
    if (s.arrivalsWithSubject == 0) {
      logProblems_.push_back(
          "no arrival carries T=: subjects cannot be classified; add +subject to Exim's "
          "log_selector" +
          fix_selector);
    }
    if (s.arrivalsWithAuth == 0) {
      warnings_.push_back(
          "no arrival carries A=: no authenticated SMTP mail in the sample, or the "
          "authenticators set no server_set_id (Exim writes A= by default for "
          "authenticated arrivals; no log_selector setting is needed)");
    }
  }

  // Opened read-only here; the service creates what is missing.
  void CheckEventDatabase() {
    out_ += fmt::format("Event database {}:\n", paths_.eventDb);
    Result<EventDbInspection> db = InspectEventDb(paths_.eventDb);
    if (!db.ok()) {
      out_ += fmt::format("  cannot be opened: {}\n", db.error().text());
      problems_.push_back(
          fmt::format("the event database cannot be opened ({})", db.error().text()));
    } else if (!db.value().exists) {
      const std::string dir = DirName(paths_.eventDb);
      // With no database yet, what counts is whether its directory can take one. A missing table
      // in an existing database is no problem either, as the service creates it.
      if (::access(dir.c_str(), W_OK) == 0) {
        out_ += "  not there yet; the service creates it with the table emailreports\n";
      } else {
        const std::string why = ErrnoText(errno);
        out_ += fmt::format("  not there, and {} cannot take it: {}\n", dir, why);
        problems_.push_back(
            fmt::format("the event database cannot be created in {} ({})", dir, why));
      }
    } else if (!db.value().table) {
      out_ += "  opens; the table emailreports is missing: the service creates it\n";
    } else {
      out_ += fmt::format("  opens; table emailreports with {} rows\n", db.value().rows);
      if (!db.value().missingColumns.empty()) {
        // The service starts in spite of this, so it is a warning and the exit status stays as it
        // is.
        warnings_.push_back(fmt::format(
            "the table emailreports lacks the columns {}: every insert of a finding will fail",
            Joined(db.value().missingColumns)));
      }
    }
  }

  // Warnings alone leave the status at 0; an entry in either problem list makes it 1. When both
  // lists have entries, the heading is the one for a service that does not start, and the log
  // problems follow the start problems.
  CheckReport Verdict() {
    if (!warnings_.empty()) {
      out_ += "Warnings:\n";
      for (const std::string& w : warnings_) out_ += fmt::format("  - {}\n", w);
    }
    if (problems_.empty() && logProblems_.empty()) {
      out_ += "Result: the service would start\n";
      return CheckReport{out_, 0};
    }
    if (problems_.empty()) {
      out_ += "Result: the service would start, but cannot read what it needs from the Exim log:\n";
    } else {
      out_ += "Result: the service would not start:\n";
      for (const std::string& p : problems_) out_ += fmt::format("  - {}\n", p);
    }
    for (const std::string& p : logProblems_) out_ += fmt::format("  - {}\n", p);
    return CheckReport{out_, 1};
  }

  // Which detector of direct SMTP the service would run: the connection hook when it is
  // set and loads here, else the packet capture when it is on or stands in for the hook.
  std::string DescribeDetector(const Config& c) {
    // With the guard off the packet monitor setting decides. In every other mode that setting is
    // not looked at, because capture stands in for a hook that cannot load.
    if (c.guard.mode == GuardMode::kOff) {
      return c.packetMonitor ? "packet capture (libpcap \"enable\")"
                             : "none (direct_smtp_guard off, libpcap not \"enable\")";
    }
    const std::string mode =
        std::string(GuardModeName(c.guard.mode)) +
        (c.guard.mode == GuardMode::kBlock && c.guard.dryRun ? ", dry run" : "");
    // The status below takes the first obstacle: no cgroup directory, then no hooks object, then a
    // failed probe. Probe is therefore called only with a valid directory, and the text of the
    // obstacle ends up in the warning.
    Result<std::string> dir = GuardCgroupDir(c.guard);
    Status probe = !dir.ok()           ? Status(dir.error())
                   : hooks_ == nullptr ? Status(Error("not probed"))
                                       : hooks_->Probe(dir.value());
    if (probe.ok()) {
      return fmt::format(
          "connection hook (direct_smtp_guard {}), attached to {}: the program loads here; the "
          "unit needs {}, which mailwarden-generator adds (after a change of the mode: "
          "{})",
          mode, dir.value(), kGuardCapabilities, kGuardApply);
    }
    // "and blocks nothing" is added only for block mode without dry run, where the fallback
    // changes what happens to connections. The other modes would not block with the hook either.
    warnings_.push_back(fmt::format(
        "direct_smtp_guard is {} but the connection hook cannot load here ({}): the service "
        "falls back to packet capture{}",
        mode, probe.error().text(),
        c.guard.mode == GuardMode::kBlock && !c.guard.dryRun ? " and blocks nothing" : ""));
    return fmt::format(
        "packet capture, in place of the connection hook ({}), which cannot load "
        "here: {}",
        mode, probe.error().text());
  }

  // Under systemd: whether the unit as systemd last loaded it grants the hook's rights,
  // which the generated drop-in tells (the service's own bounding set is not readable
  // from here). A drop-in left from a mode now off still grants them.
  void DescribeGuardRights(const Config& c) {
    if (::access(paths_.systemdRuntime.c_str(), F_OK) != 0) return;
    const bool granted = ::access(paths_.generatedGuardDropIn.c_str(), F_OK) == 0;
    const bool wanted = c.guard.mode != GuardMode::kOff;
    // Two facts give four cases: neither granted nor wanted prints nothing, both prints where the
    // rights come from, granted alone is mentioned as a leftover, and wanted alone also adds a
    // warning.
    if (!granted && !wanted) return;
    if (granted && wanted) {
      out_ += fmt::format(
          "  connection hook rights: granted to the unit by {} (the service has them once "
          "restarted after it was written)\n",
          paths_.generatedGuardDropIn);
      return;
    }
    if (granted) {
      out_ += fmt::format(
          "  connection hook rights: still granted to the unit by {}, though direct_smtp_guard "
          "is off ({} drops them)\n",
          paths_.generatedGuardDropIn, kGuardApply);
      return;
    }
    out_ += fmt::format("  connection hook rights: missing from the unit (no {})\n",
                        paths_.generatedGuardDropIn);
    warnings_.push_back(fmt::format(
        "direct_smtp_guard is {} but the service's unit lacks the connection hook's {}: the "
        "hook cannot load under it (run: {})",
        GuardModeName(c.guard.mode), kGuardCapabilities, kGuardApply));
  }

  const CheckPaths& paths_;
  FileSystem& fs_;
  const Clock& clock_;
  // May be null, unlike the references above; DescribeDetector tests it before use.
  ConnectHooks* hooks_;
  std::string out_;
  std::vector<std::string> problems_;  // each one keeps the service from starting
  std::vector<std::string> warnings_;
  std::vector<std::string> logProblems_;  // the service would start but miss mail
  // Starts as an error, so config_.ok() is false until CheckConfiguration has stored a result.
  Result<Config> config_{Error("not read")};
  // Set by LocateEximLog. ComparePanelLog and the sampling read its kind, so neither may run
  // before it.
  EximLogSetting setting_;
  std::optional<FoundPanel> panel_;
  bool waitingForFile_ = false;  // a dated log whose first file Exim has not made yet
};

}  // namespace

CheckReport RunCheck(const CheckPaths& paths, FileSystem& fs, const Clock& clock,
                     ConnectHooks* hooks) {
  // The temporary lives until Run returns, and the report holds its own copy of the text, so
  // nothing in the result refers to the finished run.
  return CheckRun(paths, fs, clock, hooks).Run();
}

}  // namespace mw
