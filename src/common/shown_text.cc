/*
 * Decodes UTF-8 strictly, one sequence at a time, and picks out the code points that must be
 * escaped. ShownText joins the kept runs and escapes from WalkShownText in text order.
 */
#include "common/shown_text.h"

namespace mw {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  // The bound is tested before the byte is read, so a sequence cut short fails without reading
  // past the end.
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F));
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    // E0 80 80 would spell U+0000 in three bytes and ED A0 80 the surrogate U+D800, so the second
    // byte's range is narrower after these two leads.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    *cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    *cp = static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                (b(3) & 0x3F));
    return 4;
  }
  return 0;
}

bool IsHiddenControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

std::string ShownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  WalkShownText(
      text, [&](std::string_view run) { out.append(run); },
      [&](std::string_view esc) { out.append(esc); });
  return out;
}

}  // namespace mw
