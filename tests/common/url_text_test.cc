#include "common/url_text.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

TEST(UrlTextTest, CredentialsNeverShow) {
  struct Case {
    const char* url;
    const char* shown;
    const char* origin;
  } cases[] = {
      {"https://hooks.example.com/x?k=v", "https://hooks.example.com/x?k=v",
       "https://hooks.example.com"},
      {"https://user:secret@hooks.example.com:8443/x", "https://***@hooks.example.com:8443/x",
       "https://hooks.example.com:8443"},
      // "@" in the password, and in the path (not user info).
      {"http://u:p@ss@h.example/a@b", "http://***@h.example/a@b", "http://h.example"},
      {"http://h.example/a@b", "http://h.example/a@b", "http://h.example"},
      {"http://token@h.example", "http://***@h.example", "http://h.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlWithoutCredentials(c.url), c.shown) << c.url;
    EXPECT_EQ(UrlOrigin(c.url), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace mw
