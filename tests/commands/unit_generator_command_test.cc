// The systemd generator: the connection hook's drop-in exactly when the guard is set,
// and nothing (exit status 0) whatever is wrong with the configuration.
#include "commands/unit_generator_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/guard_policy.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Everything under `dir`, one relative path a line, sorted.
std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

TEST(UnitGeneratorTest, WritesTheDropInOnlyWhenTheGuardIsSet) {
  const struct {
    const char* config;
    bool dropIn;
  } cases[] = {
      {"{}", false},
      {R"({"direct_smtp_guard": "off"})", false},
      {R"({"direct_smtp_guard": {"mode": "off", "cgroup": "/x"}})", false},
      {R"({"direct_smtp_guard": "detect"})", true},
      {R"({"Direct_SMTP_Guard": {"mode": "block", "dry_run": true}})", true},
      {R"({"direct_smtp_guard": {"mode": "block"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    testing::TempDir dir("mw-gen");
    Write(dir / "conf.json", c.config);
    std::filesystem::create_directory(dir / "normal");
    const GeneratorOutcome out = RunUnitGenerator(dir / "conf.json", dir / "normal");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    if (!c.dropIn) {
      EXPECT_EQ(Listing(dir / "normal"), "");
      continue;
    }
    EXPECT_EQ(Listing(dir / "normal"),
              "mailwarden.service.d\nmailwarden.service.d/connect-guard.conf\n");
    const std::string path = dir / "normal/mailwarden.service.d/connect-guard.conf";
    EXPECT_EQ(Read(path), kGuardDropInText);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// The drop-in itself: the three capabilities and the two system calls the unit denies,
// in a [Service] section.
TEST(UnitGeneratorTest, DropInGrantsTheHooksRights) {
  const std::string text(kGuardDropInText);
  EXPECT_NE(text.find("\n[Service]\n"), std::string::npos);
  EXPECT_NE(text.find("\nCapabilityBoundingSet=CAP_BPF CAP_NET_ADMIN CAP_PERFMON\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nSystemCallFilter=bpf open_by_handle_at\n"), std::string::npos);
  EXPECT_EQ(std::string(kGuardGeneratedDropIn),
            "/run/systemd/generator/" + std::string(kGuardDropInName));
}

// A second run (daemon-reload into a directory systemd did not empty) replaces the file;
// a drop-in directory already there is used as it is.
TEST(UnitGeneratorTest, RunsAgainOverItsOwnOutput) {
  testing::TempDir dir("mw-gen");
  Write(dir / "conf.json", R"({"direct_smtp_guard": "detect"})");
  std::filesystem::create_directories(dir / "mailwarden.service.d");
  Write(dir / "mailwarden.service.d/connect-guard.conf", "stale");
  EXPECT_EQ(RunUnitGenerator(dir / "conf.json", dir.path()).err, "");
  EXPECT_EQ(Read(dir / "mailwarden.service.d/connect-guard.conf"), kGuardDropInText);
}

// Nothing that is wrong fails the boot: no file, status 0, one line on standard error.
TEST(UnitGeneratorTest, BrokenConfigurationOrOutputWritesNothingAndSucceeds) {
  testing::TempDir dir("mw-gen");
  Write(dir / "broken.json", "{\"direct_smtp_guard\": \"detect\",\n");
  Write(dir / "wrong-type.json", R"({"direct_smtp_guard": {"mode": "sometimes"}})");
  std::filesystem::create_directory(dir / "a-directory.json");
  Write(dir / "unreadable.json", R"({"direct_smtp_guard": "detect"})");
  ::chmod((dir / "unreadable.json").c_str(), 0);
  Write(dir / "good.json", R"({"direct_smtp_guard": "detect"})");
  Write(dir / "not-a-dir", "");
  const struct {
    std::string config;
    std::string normal;  // must stay empty (made before the run when under `out`)
    std::string error;   // in the message
  } cases[] = {
      {dir / "missing.json", "out", "missing.json"},
      {dir / "broken.json", "out", "broken.json"},
      {dir / "wrong-type.json", "out", "sometimes"},
      {dir / "a-directory.json", "out", "not a regular file"},
      {dir / "unreadable.json", "out", "unreadable.json"},
      // The output directory cannot take the drop-in.
      {dir / "good.json", "not-a-dir", "not-a-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    if (c.config == dir / "unreadable.json" && ::geteuid() == 0) continue;  // root reads it
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    const GeneratorOutcome out = RunUnitGenerator(c.config, dir / c.normal);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err.rfind("mailwarden-generator: no connection hook rights added: ", 0), 0u)
        << out.err;
    EXPECT_NE(out.err.find(c.error), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << out.err;
    EXPECT_EQ(Listing(dir / "out"), "");
  }
}

}  // namespace
}  // namespace mw
