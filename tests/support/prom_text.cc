/*
 * Parses a metrics page in one forward pass, filling samples, types and helps and adding a text to
 * errors for each broken rule it finds, without stopping at the first. A line that cannot be
 * parsed is reported and left out; a line that only breaks a rule on naming, order or repetition
 * is reported and still recorded. The lookups read the samples alone and take no notice of errors,
 * so a test has to check errors separately.
 */
#include "support/prom_text.h"

#include <cstdlib>
#include <set>

namespace mw::testing {
namespace {

// `colon` is true for metric names, which may hold ':', and false for label names, which may not.
bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a name at `p`; empty when none.
std::string ReadName(std::string_view line, size_t& p, bool colon) {
  // On success `p` ends just past the name, so the caller can check the next character; with no
  // name it stays where it was.
  const size_t start = p;
  if (p >= line.size() || !IsNameStart(line[p], colon)) return {};
  while (p < line.size() && IsNameChar(line[p], colon)) ++p;
  return std::string(line.substr(start, p - start));
}

bool ParseNumber(std::string_view text, double* out) {
  // The special values count as valid but are stored as 0, so a NaN sample leaves Sum unchanged.
  if (text == "+Inf" || text == "-Inf" || text == "NaN") {
    *out = 0;
    return true;
  }
  // strtod reads nothing from an empty text and leaves `end` at its start, which is also its end,
  // so the last test alone would accept it.
  if (text.empty()) return false;
  const std::string s(text);
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// The family a sample belongs to (histogram/summary suffixes are not used here).
std::string FamilyOf(const std::string& name) { return name; }

}  // namespace

std::optional<double> PromExposition::Value(
    std::string_view name, const std::map<std::string, std::string>& labels) const {
  // Extra labels on a sample rule it out: asking for x with no labels does not find x{a="1"},
  // which Sum would count.
  for (const PromSample& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

double PromExposition::Sum(std::string_view name,
                           const std::map<std::string, std::string>& labels) const {
  double sum = 0;
  for (const PromSample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      match = match && it != s.labels.end() && it->second == v;
    }
    if (match) sum += s.value;
  }
  return sum;
}

PromExposition ParsePromText(std::string_view text) {
  PromExposition out;
  if (!text.empty() && !text.ends_with('\n')) out.errors.push_back("text does not end in \\n");
  std::set<std::string> finished;  // families whose samples are behind us
  std::set<std::string> sampled;   // families with samples seen
  std::string current;             // family of the latest sample
  std::set<std::string> series;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    auto error = [&](const std::string& what) {
      out.errors.push_back("line " + std::to_string(line_no) + ": " + what + ": " +
                           std::string(line));
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) continue;  // a comment
      const bool help = line.starts_with("# HELP ");
      // Both prefixes are 7 characters long, so the name starts at index 7.
      size_t p = 7;
      const std::string name = ReadName(line, p, true);
      if (name.empty() || p >= line.size() || line[p] != ' ') {
        error("HELP/TYPE without a metric name and a space");
        continue;
      }
      const std::string_view rest = line.substr(p + 1);
      if (sampled.contains(name)) error("HELP/TYPE after the family's samples");
      if (help) {
        if (out.helps.contains(name)) error("second HELP");
        std::string h;
        for (size_t i = 0; i < rest.size(); ++i) {
          // Only a doubled backslash and \n are escapes here; any other backslash, also one at the
          // end of the text, is reported and dropped.
          if (rest[i] == '\\' && i + 1 < rest.size() &&
              (rest[i + 1] == '\\' || rest[i + 1] == 'n')) {
            h += rest[i + 1] == 'n' ? '\n' : '\\';
            ++i;
          } else if (rest[i] == '\\') {
            error("bad escape in HELP");
          } else {
            h += rest[i];
          }
        }
        out.helps[name] = h;
      } else {
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                          "summary", "untyped"};
        if (out.types.contains(name)) error("second TYPE");
        if (!kTypes.contains(rest)) error("unknown type");
        if (rest == "counter" && !name.ends_with("_total")) error("counter not named *_total");
        out.types[name] = std::string(rest);
      }
      continue;
    }
    PromSample s;
    size_t p = 0;
    s.name = ReadName(line, p, true);
    if (s.name.empty()) {
      error("no metric name");
      continue;
    }
    bool bad = false;
    if (p < line.size() && line[p] == '{') {
      ++p;
      while (!bad && p < line.size() && line[p] != '}') {
        const std::string label = ReadName(line, p, false);
        if (label.empty() || p + 1 >= line.size() || line[p] != '=' || line[p + 1] != '"') {
          bad = true;
          break;
        }
        p += 2;
        std::string value;
        bool closed = false;
        while (p < line.size()) {
          const char c = line[p++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (p >= line.size()) break;
            const char e = line[p++];
            if (e == '\\' || e == '"') {
              value += e;
            } else if (e == 'n') {
              value += '\n';
            } else {
              bad = true;
              break;
            }
          } else {
            value += c;
          }
        }
        // The repeat test has to come before the assignment below, which would make it true for
        // each label.
        if (!closed || s.labels.contains(label)) bad = true;
        s.labels[label] = value;
        if (p < line.size() && line[p] == ',') ++p;
      }
      if (p >= line.size() || line[p] != '}') bad = true;
      ++p;
    }
    if (bad || p >= line.size() || line[p] != ' ') {
      error("malformed labels or no space before the value");
      continue;
    }
    std::string_view rest = line.substr(p + 1);
    const size_t space = rest.find(' ');
    // A second space-separated field is a timestamp: "5 1700" gives the value 5, and 1700 is only
    // checked to be a number. A bad one is reported, but the sample is kept.
    if (space != std::string_view::npos) {
      double ts = 0;
      if (!ParseNumber(rest.substr(space + 1), &ts)) error("bad timestamp");
      rest = rest.substr(0, space);
    }
    if (!ParseNumber(rest, &s.value)) {
      error("bad value");
      continue;
    }
    const std::string family = FamilyOf(s.name);
    // In the order a, b, a the first b moves a into `finished`, and the second a is reported
    // there.
    if (family != current) {
      if (finished.contains(family)) error("family's samples not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    sampled.insert(family);
    // The map yields labels in sorted order, so x{a="1",b="2"} and x{b="2",a="1"} give one key and
    // count as the same series.
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
    if (!series.insert(key).second) error("series given twice");
    out.samples.push_back(std::move(s));
  }
  return out;
}

}  // namespace mw::testing
