/*
 * Turns the exim_log text into an EximLogSetting, a kind plus a path, and describes such a setting
 * in words. Parsing looks at the text alone and never at the disk, so a path that passes may still
 * name no file. A text that cannot be used comes back as an error that quotes it.
 */
#include "config/exim_log_setting.h"

#include <fmt/format.h>

namespace mw {
namespace {

Error SettingError(std::string_view text, std::string_view why) {
  return Error(fmt::format("config field exim_log: \"{}\" {}", text, why));
}

}  // namespace

Result<EximLogSetting> ParseEximLogSetting(std::string_view text) {
  EximLogSetting setting;
  // An empty text leaves the setting as default-constructed and is no error.
  if (text.empty()) return setting;
  // A bare "syslog" or one followed by a space comes in here too, so that its error shows the
  // expected form rather than complaining about an absolute path.
  if (text == "syslog" || text.starts_with("syslog ") || text.starts_with("syslog:")) {
    // Lines that syslog writes into a file of its own choosing: that file is followed as
    // it is named, since Exim's placeholders do not apply to it.
    std::string_view file =
        text.starts_with(kSyslogPrefix) ? text.substr(kSyslogPrefix.size()) : std::string_view();
    if (file.empty() || file.front() != '/') {
      return SettingError(text,
                          "needs the file that syslog writes Exim's lines to, by its absolute "
                          "path: syslog:/var/log/mail.log");
    }
    setting.kind = EximLogSetting::Kind::kSyslog;
    setting.path = std::string(file);
    return setting;
  }
  if (text.front() != '/') return SettingError(text, "is not an absolute path");
  // The text starts with '/', so a slash is always found. This is an index into text, not into
  // path, which grows differently once "%s" is replaced.
  const size_t last_slash = text.rfind('/');
  if (last_slash + 1 == text.size()) return SettingError(text, "names a directory, not a file");
  bool dated = false;
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path.push_back(text[i]);
      continue;
    }
    if (i + 1 == text.size()) {
      return SettingError(text, "ends in a lone \"%\" (known: %D, %M and %s)");
    }
    // Steps onto the letter, so the loop's own ++i then moves past the whole placeholder.
    const char c = text[++i];
    if (c == 's') {
      // Exim writes its main log where its log_file_path has "%s".
      path.append("main");
    } else if (c == 'D' || c == 'M') {
      // In "/var/log/%D/main" the D is at 10 and the last slash at 11, so it is refused. "%s" has
      // no such limit and may stand in a directory name.
      if (i < last_slash) {
        return SettingError(text, fmt::format("has \"%{}\" in a directory name; the date may only "
                                              "be in the file name",
                                              c));
      }
      // The placeholder stays in the path, and kDated marks that path as a pattern rather than a
      // file name: "/var/log/exim_%s_%D" becomes "/var/log/exim_main_%D".
      path.push_back('%');
      path.push_back(c);
      dated = true;
    } else {
      return SettingError(text, fmt::format("holds \"%{}\", which Exim does not replace in a log "
                                            "path (known: %D, %M and %s)",
                                            c));
    }
  }
  setting.kind = dated ? EximLogSetting::Kind::kDated : EximLogSetting::Kind::kFile;
  setting.path = std::move(path);
  return setting;
}

std::string DescribeEximLogSetting(const EximLogSetting& setting) {
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added later; the return after the switch covers values outside the listed ones.
  switch (setting.kind) {
    case EximLogSetting::Kind::kCandidates:
      return "default (the first of the built-in paths that exists)";
    case EximLogSetting::Kind::kFile:
      return setting.path;
    case EximLogSetting::Kind::kDated:
      return setting.path + " (the newest file of the pattern)";
    case EximLogSetting::Kind::kSyslog:
      return std::string(kSyslogPrefix) + setting.path + " (lines written through syslog)";
  }
  return setting.path;
}

}  // namespace mw
