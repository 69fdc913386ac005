// The HTML report in a real browser: the real binary writes the report of a fixture
// database, headless Chromium (in a network namespace of its own, so nothing could be
// fetched even without the page's policy) loads it, and the test reads the DOM it built
// and the pixels of its screenshot. The report and the screenshot are kept as artefacts
// under the build tree.
#include <gtest/gtest.h>
#include <unistd.h>
#if MW_HAVE_ZLIB
#include <zlib.h>
#endif

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "support/report_fixture.h"
#include "support/service_sandbox.h"
#include "support/temp_dir.h"

namespace mw::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

int Count(const std::string& hay, const std::string& needle) { return CountOf(hay, needle); }

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<std::array<uint8_t, 3>> pixels{};  // row by row, RGB
  std::string error{};
};

uint32_t Be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// Decodes an 8-bit RGB or RGBA PNG without interlacing (what Chromium writes).
Image DecodePng(const std::string& png) {
  Image img;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    img.error = "not a PNG";
    return img;
  }
  std::string idat;
  int channels = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = Be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) break;
    if (type == "IHDR") {
      img.width = Be32(png, at + 8);
      img.height = Be32(png, at + 12);
      const int depth = static_cast<uint8_t>(png[at + 16]);
      const int color = static_cast<uint8_t>(png[at + 17]);
      const int interlace = static_cast<uint8_t>(png[at + 20]);
      channels = color == 2 ? 3 : color == 6 ? 4 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) {
        img.error = "unexpected PNG format";
        return img;
      }
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  const size_t stride = img.width * static_cast<size_t>(channels);
  std::string raw((stride + 1) * img.height, '\0');
#if MW_HAVE_ZLIB
  uLongf raw_len = raw.size();
  if (channels == 0 ||
      uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                 reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    img.error = "cannot inflate the image data";
    return img;
  }
#else
  img.error = "built without zlib";
  return img;
#endif
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  for (uint32_t y = 0; y < img.height; ++y) {
    const auto* line = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1);
    const uint8_t filter = line[0];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<size_t>(channels) ? cur[x - static_cast<size_t>(channels)] : 0;
      const int b = prev[x];
      const int c =
          x >= static_cast<size_t>(channels) ? prev[x - static_cast<size_t>(channels)] : 0;
      int pred = 0;
      switch (filter) {
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          pred = 0;
      }
      cur[x] = static_cast<uint8_t>(line[1 + x] + pred);
    }
    for (uint32_t x = 0; x < img.width; ++x) {
      const size_t i = x * static_cast<size_t>(channels);
      img.pixels.push_back({cur[i], cur[i + 1], cur[i + 2]});
    }
    std::swap(prev, cur);
  }
  return img;
}

// Pixels within a small distance of `rgb` (anti-aliased edges aside).
int PixelsOf(const Image& img, uint32_t rgb) {
  const int r = static_cast<int>(rgb >> 16), g = static_cast<int>((rgb >> 8) & 0xff),
            b = static_cast<int>(rgb & 0xff);
  int n = 0;
  for (const auto& p : img.pixels) {
    if (std::abs(p[0] - r) <= 6 && std::abs(p[1] - g) <= 6 && std::abs(p[2] - b) <= 6) ++n;
  }
  return n;
}

// The end of a file of error output, for a failure message.
std::string Tail(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error().text();
  return text.value().substr(text.value().size() > 2000 ? text.value().size() - 2000 : 0);
}

std::string ArtefactDir() {
  const std::string dir = DirName(MW_BINARY_PATH) + "/test-artefacts/report";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(ReportBrowserTest, ChromiumRendersTheChartsAndRunsNoStoredText) {
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed (scripts/install-deps test installs it)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the browser runs in a network namespace: needs root";
#if !MW_HAVE_ZLIB
  GTEST_SKIP() << "zlib1g-dev was not installed at build time: the screenshot cannot be decoded "
                  "(scripts/install-deps test installs it)";
#endif
  TempDir dir("mw-browser");
  WriteReportFixture(dir / "events.db", std::chrono::system_clock::now());
  ASSERT_FALSE(HasFatalFailure());
  const std::string out = ArtefactDir();
  const std::string html = out + "/report.html", png = out + "/report.png",
                    dom = out + "/report-dom.html";
  std::filesystem::remove(html);
  std::filesystem::remove(png);
  ASSERT_EQ(Sh(std::string(MW_BINARY_PATH) + " report --html " + html + " --db " +
               (dir / "events.db") + " >/dev/null"),
            0);

  // No network at all in the browser's namespace; a throwaway profile.
  const std::string chromium = std::string("timeout 120 unshare -n ") + kChromium +
                               " --headless=new --no-sandbox --disable-gpu --no-first-run "
                               "--hide-scrollbars --user-data-dir=" +
                               (dir / "profile") + " --window-size=1100,1500 ";
  ASSERT_EQ(Sh(chromium + "--dump-dom file://" + html + " >" + dom + " 2>" + (dir / "dom.err")), 0)
      << Tail(dir / "dom.err");
  ASSERT_EQ(Sh(chromium + "--screenshot=" + png + " file://" + html + " >/dev/null 2>" +
               (dir / "shot.err")),
            0)
      << Tail(dir / "shot.err");
  std::printf("report artefacts: %s, %s, %s\n", html.c_str(), png.c_str(), dom.c_str());

  // The DOM the browser built: both charts with their bars, the stored hostile texts as
  // text only (no element, no changed title).
  Result<std::string> built = ReadWholeFile(dom);
  ASSERT_TRUE(built.ok());
  const std::string& d = built.value();
  EXPECT_EQ(Count(d, "<svg id=\"chart-hourly\""), 1);
  EXPECT_EQ(Count(d, "<rect class=\"bar\""), kFixtureBars);
  EXPECT_EQ(Count(d, "<rect class=\"hbar\""), 5);
  EXPECT_EQ(Count(d, "<img"), 0);
  EXPECT_EQ(Count(d, "<script"), 0);
  EXPECT_NE(d.find("onerror=alert(1)&gt;@evil.example"), std::string::npos);
  EXPECT_NE(d.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(d.find("<title>mailwarden findings since "), std::string::npos);
  // A right-to-left override in a login shows as the escape, in the cell and in the
  // tooltip that holds the whole text; the browser never gets the character itself.
  EXPECT_EQ(d.find("\xe2\x80\xae"), std::string::npos);
  std::string login = kHostileLogin;
  login.replace(login.find("\xe2\x80\xae"), 3, "\\u202e");
  EXPECT_NE(d.find("<span class=\"cut\" title=\"" + login +
                   "\">dovecot_login:<span class=\"esc\">\\u202e</span>gpj.exe@evil.example-x"),
            std::string::npos);

  // The pixels: every class colour of the time chart is painted beyond its 12x12 legend
  // swatch (each bar here is at least a third of the plot high), and so is the senders'.
  Result<std::string> shot = ReadWholeFile(png);
  ASSERT_TRUE(shot.ok()) << "no screenshot";
  const Image img = DecodePng(shot.value());
  ASSERT_TRUE(img.error.empty()) << img.error;
  ASSERT_EQ(img.width, 1100u);
  constexpr int kSwatch = 12 * 12;
  const std::map<std::string, uint32_t> colours = {{"authenticated", 0xd9480f},
                                                   {"local_script", 0x1c7ed6},
                                                   {"local_relay", 0x2f9e44},
                                                   {"direct_smtp", 0x862e9c}};
  for (const auto& [cls, rgb] : colours) {
    EXPECT_GT(PixelsOf(img, rgb), kSwatch + 150) << cls << " bars not painted";
  }
  EXPECT_GT(PixelsOf(img, 0x495057), 5 * 300) << "sender bars not painted";
  EXPECT_GT(PixelsOf(img, 0xffffff), static_cast<int>(img.pixels.size() / 2)) << "not a page";
}

}  // namespace
}  // namespace mw::testing
