/*
 * Tells an Exim message ID by its shape alone: two dashes at fixed places, ASCII letters and
 * digits between.
 */
#include "eximhelper/message_id.h"

namespace mw {
namespace {

bool AllAlnum(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsEximMessageId(std::string_view t) {
  const auto part_sizes_are = [&](size_t a, size_t b, size_t c) {
    // The size goes first to keep both indexes in range: 6-6-2 is 16 bytes, dashes at 6 and 13.
    return t.size() == a + b + c + 2 && t[a] == '-' && t[a + 1 + b] == '-' &&
           AllAlnum(t.substr(0, a)) && AllAlnum(t.substr(a + 1, b)) &&
           AllAlnum(t.substr(a + b + 2, c));
  };
  return part_sizes_are(6, 6, 2) || part_sizes_are(6, 11, 4);
}

}  // namespace mw
