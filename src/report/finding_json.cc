/*
 * Turns findings into JSON by two routes. AppendFindingJsonLine writes the text itself, with
 * AppendJsonString escaping and checking UTF-8, and appends to the caller's string so that many
 * findings can share one buffer. FindingJson builds a document that still holds the raw bytes;
 * invalid ones are replaced only when JsonText prints it, whereas a default dump() would throw on
 * them.
 */
#include "report/finding_json.h"

namespace mw {
namespace {

// Length of the valid UTF-8 sequence starting at s[i] (overlong forms, surrogates and
// values above U+10FFFF are invalid); 0 when none starts there.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  // The length is tested before the byte is read, so a sequence cut short by the end of the text
  // counts as invalid.
  const auto cont = [&](size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. A stray
  // continuation byte, 80 to BF, matches no range and ends at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // The second byte alone settles the range: E0 9F BF would be U+07FF, which fits in two bytes,
    // and ED A0 80 would be the surrogate U+D800.
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Likewise F0 8F BF BF would be U+FFFF, which fits in three bytes, and F4 90 80 80 would be
    // U+110000.
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0x7F counts as plain, since JSON requires escapes only below 0x20, and for the quote and the
    // backslash.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Runs of plain ASCII are copied at once.
      size_t j = i + 1;
      while (j < text.size()) {
        const auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    // Each continue goes on with the while loop, so only a byte without a short escape gets past
    // the switch.
    switch (c) {
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    // Only bytes of 0x80 and above get here.
    const size_t len = Utf8Length(text, i);
    if (len == 0) {
      out.append("\\ufffd");
      // Skipping just one byte lets valid text right after a bad byte survive: E2 82 41 gives two
      // replacements and then A.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void AppendFindingJsonLine(std::string& out, const Finding& f) {
  // The order of this array is the order of the keys in the output.
  const std::pair<std::string_view, const std::string*> columns[] = {
      {"time", &f.time},
      {"reference_id", &f.reference_id},
      {"source", &f.source},
      {"sender", &f.sender},
      {"cwd", &f.cwd},
      {"authsender", &f.authsender},
      {"timeinterval", &f.timeinterval},
      {"remarks", &f.remarks},
      {"transaction_log", &f.transaction_log}};
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : columns) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(name);
    out.append("\":");
    AppendJsonString(out, *value);
  }
  out.append("}\n");
}

nlohmann::ordered_json FindingJson(const StoredFinding& row, std::string_view host) {
  const Finding& f = row.finding;
  // ordered_json keeps insertion order, so the assignments below fix the order of the keys.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["id"] = row.id;
  doc["host"] = std::string(host);
  doc["kind"] = std::string(FindingKindName(f.kind));
  doc["time"] = f.time;
  doc["reference_id"] = f.reference_id;
  doc["source"] = f.source;
  doc["sender"] = f.sender;
  doc["cwd"] = f.cwd;
  doc["authsender"] = f.authsender;
  doc["timeinterval"] = f.timeinterval;
  doc["remarks"] = f.remarks;
  doc["transaction_log"] = f.transaction_log;
  // A row without an action gives null, which a reader can tell from an action that is empty text.
  doc["action"] =
      row.action ? nlohmann::ordered_json(*row.action) : nlohmann::ordered_json(nullptr);
  // The typed columns: the hosting account the finding is about, and its user ID.
  doc["account"] =
      f.account.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.account);
  doc["uid"] = f.uid ? nlohmann::ordered_json(*f.uid) : nlohmann::ordered_json(nullptr);
  return doc;
}

std::string JsonText(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', /*ensure_ascii=*/false,
                  nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mw
