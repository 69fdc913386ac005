#include "common/result.h"

#include <cctype>
#include <cstring>

namespace mw {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SystemError(std::string_view call, int errnum) {
  std::string text(call);
  text.append(": ").append(ErrnoText(errnum));
  return Error(std::move(text));
}

}  // namespace mw
