/*
 * Splits a log path pattern into a directory and a list of literal and date pieces, then uses that
 * list in both directions: to build a file name from a date, and to read the date back out of a
 * name. Listing the files, comparing two names and picking the newest all rest on the reading
 * direction, so a name it refuses is never listed. Only names are handled here; no log is opened.
 */
#include "maillog/dated_log_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace mw {

Result<DatedLogPath> DatedLogPath::Parse(std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  if (pattern.empty() || pattern.front() != '/' || slash + 1 == pattern.size()) {
    return Error(fmt::format("\"{}\" is not an absolute path to a file", pattern));
  }
  DatedLogPath p;
  p.pattern_ = std::string(pattern);
  // A slash at position 0 is the root directory itself, where the text before the slash would be
  // empty.
  p.dir_ = slash == 0 ? std::string("/") : std::string(pattern.substr(0, slash));
  bool dated = false;
  const std::string_view name = pattern.substr(slash + 1);
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 1 < name.size() && (name[i + 1] == 'D' || name[i + 1] == 'M')) {
      p.pieces_.push_back(Piece{name[i + 1], {}});
      dated = true;
      ++i;
      continue;
    }
    if (name[i] == '%') return Error(fmt::format("\"{}\": unknown placeholder", pattern));
    // Literal bytes gather in one piece until a placeholder ends it: "mainlog-%D" gives the text
    // "mainlog-" and then a D piece.
    if (p.pieces_.empty() || p.pieces_.back().placeholder != 0) p.pieces_.push_back(Piece{});
    p.pieces_.back().text.push_back(name[i]);
  }
  if (pattern.substr(0, slash).find('%') != std::string_view::npos) {
    return Error(fmt::format("\"{}\": a placeholder in a directory name", pattern));
  }
  // DateOf relies on this: with at least one placeholder, day or month is set once all pieces have
  // matched.
  if (!dated) return Error(fmt::format("\"{}\" holds no %D or %M", pattern));
  return p;
}

std::string DatedLogPath::NameFor(int date) const {
  std::string name;
  for (const Piece& piece : pieces_) {
    if (piece.placeholder == 'D') {
      name += fmt::format("{:08d}", date);
    } else if (piece.placeholder == 'M') {
      name += fmt::format("{:06d}", date / 100);
    } else {
      name += piece.text;
    }
  }
  return name;
}

std::optional<int> DatedLogPath::DateOf(std::string_view name) const {
  std::optional<int> day;    // from %D
  std::optional<int> month;  // from %M
  size_t at = 0;
  for (const Piece& piece : pieces_) {
    if (piece.placeholder == 0) {
      // No step moves past the end of the name, so substr cannot throw and the subtraction below
      // cannot wrap; a name that ends too early compares unequal.
      if (name.substr(at, piece.text.size()) != piece.text) return std::nullopt;
      at += piece.text.size();
      continue;
    }
    const size_t width = piece.placeholder == 'D' ? 8 : 6;
    if (name.size() - at < width) return std::nullopt;
    int value = 0;
    for (size_t k = 0; k < width; ++k) {
      const char c = name[at + k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += width;
    std::optional<int>& slot = piece.placeholder == 'D' ? day : month;
    // The same placeholder twice must name the same date.
    if (slot && *slot != value) return std::nullopt;
    slot = value;
  }
  if (at != name.size()) return std::nullopt;
  if (day && month && *day / 100 != *month) return std::nullopt;
  // A month alone gets day 00: 202612 becomes 20261200, and the range check below accepts day 00
  // only when no %D was read.
  const int date = day ? *day : *month * 100;
  const int mm = date / 100 % 100;
  const int dd = date % 100;
  if (mm < 1 || mm > 12 || dd > 31 || (day && dd < 1)) return std::nullopt;
  return date;
}

bool DatedLogPath::IsLater(std::string_view name, std::string_view than) const {
  const std::optional<int> date = DateOf(name);
  if (!date) return false;
  const std::optional<int> other = DateOf(than);
  // When the other name carries no date of the pattern, a dated name counts as later.
  return !other || *date > *other;
}

Result<std::vector<std::string>> DatedLogPath::Files(FileSystem& files) const {
  Result<std::vector<std::string>> names = files.ListDir(dir_);
  if (!names.ok()) return names.error();
  std::vector<std::pair<int, std::string>> dated;
  for (std::string& name : names.value()) {
    if (std::optional<int> date = DateOf(name)) dated.emplace_back(*date, std::move(name));
  }
  std::sort(dated.begin(), dated.end());
  std::vector<std::string> out;
  for (auto& [date, name] : dated) out.push_back(std::move(name));
  return out;
}

Result<std::optional<std::string>> DatedLogPath::Newest(FileSystem& files) const {
  Result<std::vector<std::string>> names = Files(files);
  if (!names.ok()) return names.error();
  // No matching file is a success with an empty optional, distinct from the error of a directory
  // that could not be listed.
  if (names.value().empty()) return std::optional<std::string>();
  return std::optional<std::string>(dir_ + "/" + names.value().back());
}

}  // namespace mw
