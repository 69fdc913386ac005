// A log of one file a day or a month, named by a pattern of Exim's log_file_path
// ("/var/log/exim/mainlog-%D": mainlog-20261215, mainlog-20261216, ...). Exim names the
// file by its local date when it writes, and creates a new one when it first writes on a
// new date. This class knows the names; the follower decides when to look.
// Immutable once made; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"

namespace mw {

class DatedLogPath {
 public:
  // `pattern` is an absolute path whose file name holds "%D" (YYYYMMDD) and/or "%M"
  // (YYYYMM); "%s" must already be replaced (config/exim_log_setting.h does both checks).
  static Result<DatedLogPath> Parse(std::string_view pattern);

  const std::string& Pattern() const { return pattern_; }
  const std::string& Dir() const { return dir_; }

  // The file name (without the directory) for the local date `date` (YYYYMMDD).
  std::string NameFor(int date) const;
  std::string PathFor(int date) const { return dir_ + "/" + NameFor(date); }

  // The date a file name of the pattern stands for, as a number that orders the names
  // as Exim writes them (YYYYMMDD; YYYYMM00 for a pattern with %M alone), or nullopt for
  // a name that is not one of the pattern's ("mainlog-20261215.gz", "mainlog").
  std::optional<int> DateOf(std::string_view name) const;
  // Whether `name` is a file of the pattern for a later date than `than` (a name too).
  bool IsLater(std::string_view name, std::string_view than) const;

  // The names of the pattern's files in Dir(), oldest first. Only names are judged: what
  // they are is found when they are opened.
  Result<std::vector<std::string>> Files(FileSystem& files) const;
  // The path of the newest of them, or nullopt when there is none.
  Result<std::optional<std::string>> Newest(FileSystem& files) const;

 private:
  struct Piece {
    char placeholder = 0;  // 'D' or 'M'; 0 for literal text
    std::string text;
  };
  DatedLogPath() = default;

  std::string pattern_;
  std::string dir_;
  std::vector<Piece> pieces_;  // the file name's pieces
};

}  // namespace mw
