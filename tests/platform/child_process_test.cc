#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace mw {
namespace {

using std::chrono::milliseconds;

// Every case runs with each way of starting the child: the portable build's fork and
// exec, with each of its ways of closing descriptors, must give the same child as
// posix_spawn.
struct Start {
  SpawnMethod spawn;
  CloseMethod close;
  const char* name;
};
void PrintTo(const Start& s, std::ostream* out) { *out << s.name; }
class ChildProcessTest : public ::testing::TestWithParam<Start> {
 protected:
  SystemProcessRunner Runner() const {
    return SystemProcessRunner(GetParam().spawn, GetParam().close);
  }
};

// A shell script written by the test, run as the program (the runner itself never uses
// a shell).
std::string Script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_P(ChildProcessTest, InputReachesTheProgramAndOutputComesBack) {
  SystemProcessRunner runner = Runner();
  std::string big(1 << 20, 'x');  // more than a socket buffer: written as the child reads
  big.back() = '\n';
  Result<ChildOutcome> r = runner.Run({.argv = {"/bin/cat"}, .input = big, .maxOutput = 1 << 21});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r.value().succeeded());
  EXPECT_EQ(r.value().output, big);
  EXPECT_EQ(r.value().Describe(), "exit 0");
}

TEST_P(ChildProcessTest, ArgumentsEnvironmentDirectoryAndStatus) {
  testing::TempDir dir;
  const std::string script = Script(dir, "s",
                                    "echo \"args:$1|$2\"\n"
                                    "echo \"pwd:$(pwd)\"\n"
                                    "env | grep -v -e ^PWD= -e ^SHLVL= -e ^_= | sort\n"
                                    "echo err >&2\n"
                                    "exit 3\n");
  SystemProcessRunner runner = Runner();
  Result<ChildOutcome> r = runner.Run({.argv = {script, "a b", "$(id)"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r.value().exited);
  EXPECT_EQ(r.value().exitCode, 3);
  EXPECT_EQ(r.value().Describe(), "exit 3");
  // Nothing comes from this process's environment (the shell adds PWD and the like).
  EXPECT_EQ(r.value().output,
            "args:a b|$(id)\npwd:/\nLANG=C\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nerr\n");
}

TEST_P(ChildProcessTest, NoDescriptorAbove2ReachesTheChildAndSignalsAreUnblocked) {
  testing::TempDir dir;
  // Descriptors without close-on-exec in this process must still not reach the child:
  // the lowest free ones, one far up (below the soft limit, so that each way of closing
  // has to reach it) and one with a gap below it.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const int high = static_cast<int>(std::min<rlim_t>(lim.rlim_cur - 1, 1000));
  const int low = ::open("/dev/null", O_RDONLY);
  const int next = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  ASSERT_GT(high, next + 2);
  ASSERT_EQ(::dup2(low, high), high);
  ASSERT_EQ(::dup2(low, high - 2), high - 2);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  const std::string script = Script(
      dir, "s", "ls /proc/self/fd | sort -n | tr '\\n' ' '\necho\ngrep SigBlk /proc/self/status\n");
  SystemProcessRunner runner = Runner();
  Result<ChildOutcome> r = runner.Run({.argv = {script}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (int fd : {low, next, high - 2, high}) ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // 0-2, and the descriptor ls itself opens to read the directory.
  EXPECT_EQ(r.value().output, "0 1 2 3 \nSigBlk:\t0000000000000000\n");
}

TEST_P(ChildProcessTest, TheTimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  const std::string marker = dir / "grandchild-survived";
  // The grandchild would write the marker after two seconds unless killed with its parent.
  const std::string script =
      Script(dir, "s", "(sleep 2; touch " + marker + ") &\necho started\nexec sleep 30\n");
  SystemProcessRunner runner = Runner();
  const auto start = std::chrono::steady_clock::now();
  Result<ChildOutcome> r = runner.Run({.argv = {script}, .timeLimit = milliseconds(1000)});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.value().timedOut);
  EXPECT_FALSE(r.value().exited);
  EXPECT_EQ(r.value().signal, SIGKILL);
  EXPECT_EQ(r.value().output, "started\n");
  EXPECT_EQ(r.value().Describe(), "timed out");
  ::usleep(1'300'000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_P(ChildProcessTest, OutputIsCutAndAChildThatReadsNothingDoesNotHurt) {
  testing::TempDir dir;
  const std::string script = Script(dir, "s", "head -c 100000 /dev/zero | tr '\\0' y\nexit 0\n");
  SystemProcessRunner runner = Runner();
  // Ten MiB of input the child never reads: the write fails quietly once it has exited.
  Result<ChildOutcome> r =
      runner.Run({.argv = {script}, .input = std::string(10 << 20, 'i'), .maxOutput = 10});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r.value().succeeded());
  EXPECT_EQ(r.value().output, "yyyyyyyyyy");
}

TEST_P(ChildProcessTest, SignalsAndStartErrors) {
  testing::TempDir dir;
  SystemProcessRunner runner = Runner();
  Result<ChildOutcome> killed = runner.Run({.argv = {Script(dir, "k", "kill -TERM $$\n")}});
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  EXPECT_EQ(killed.value().signal, SIGTERM);
  EXPECT_EQ(killed.value().Describe(), "killed by signal 15");

  Result<ChildOutcome> relative = runner.Run({.argv = {"cat"}});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text(), "the program must be given by its absolute path");
  Result<ChildOutcome> missing = runner.Run({.argv = {dir / "missing"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "start " + (dir / "missing") + ": no such file or directory");
  Result<ChildOutcome> empty = runner.Run({});
  EXPECT_FALSE(empty.ok());
}

INSTANTIATE_TEST_SUITE_P(
    Spawn, ChildProcessTest,
    ::testing::Values(Start{SpawnMethod::kPosixSpawn, CloseMethod::kCloseRange, "PosixSpawn"},
                      Start{SpawnMethod::kForkExec, CloseMethod::kCloseRange, "ForkExecCloseRange"},
                      Start{SpawnMethod::kForkExec, CloseMethod::kProcFdScan, "ForkExecProcFdScan"},
                      Start{SpawnMethod::kForkExec, CloseMethod::kLimitLoop, "ForkExecLimitLoop"}),
    [](const ::testing::TestParamInfo<Start>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mw
