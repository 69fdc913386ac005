// Outside text shown to a person: the characters that would act on a terminal, a log
// viewer or a browser instead of being read (C0 and C1 controls, DEL, the bidirectional
// controls that reorder what follows) and bytes that start no valid UTF-8 sequence are
// shown as visible escapes; every other byte is kept, so printable UTF-8 (accents,
// emoji) and text without such characters come out unchanged.
//
// Escapes: "\xHH" for a C0 control, DEL or a byte that is not valid UTF-8 (lower-case
// hex), "\uHHHH" for a C1 control or a bidirectional control. A backslash in the text is
// kept as it is, so the escaped form is for reading, not for decoding back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mw {

// The code point of the valid UTF-8 sequence at s[i] (i < s.size()) and its length;
// 0 when no valid sequence starts there (overlong forms, surrogates, beyond U+10FFFF,
// a sequence cut short).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// True for the characters shown escaped: U+0000-U+001F, U+007F-U+009F, U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069. They move the cursor, start escape sequences (a
// C1 control such as U+009B acts like ESC [ on some terminals), forge a line, or reorder
// the text after them.
bool IsHiddenControl(char32_t cp);

// Walks `text` in order: `kept(run)` for each run of bytes shown as they are (whole UTF-8
// sequences), `escaped(escape)` for each character or byte shown as an escape.
template <typename Kept, typename Escaped>
void WalkShownText(std::string_view text, Kept&& kept, Escaped&& escaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUtf8(text, i, &cp);
    if (len != 0 && !IsHiddenControl(cp)) {
      i += len;
      continue;
    }
    if (i > run) kept(text.substr(run, i - run));
    char esc[7] = {'\\', 'x', 0, 0, 0, 0, 0};
    if (len == 0 || cp < 0x80) {
      esc[2] = kHex[byte >> 4];
      esc[3] = kHex[byte & 0xF];
      escaped(std::string_view(esc, 4));
      i += 1;
    } else {
      esc[1] = 'u';
      for (int k = 0; k < 4; ++k) esc[2 + k] = kHex[(cp >> (12 - 4 * k)) & 0xF];
      escaped(std::string_view(esc, 6));
      i += len;
    }
    run = i;
  }
  if (i > run) kept(text.substr(run, i - run));
}

// `text` with every hidden control and invalid byte escaped as described above.
std::string ShownText(std::string_view text);

}  // namespace mw
