// Holds and alert mail under the shipped units, with Debian's real Exim
// (tests/support/exim-lab). The service runs under its unit's restrictions and the Exim
// helper under its own, each applied by tests/support/run-as-unit; the test plays
// systemd's part: it listens on the helper's socket (mailwarden-exim.socket, Accept=yes)
// and starts one helper per connection with the connection as standard input and
// output, and it starts the service with INVOCATION_ID set, as systemd does.
//
// The service's unit keeps Exim from switching users (no CAP_SETUID or CAP_SETGID in its
// bounding set; under systemd its system-call filter forbids setuid and setgroups too),
// so a hold or an alert mail works only through the helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
using Rows = ServiceSandbox::Rows;

const std::string kSource = MW_SOURCE_DIR;
const std::string kLab = kSource + "/tests/support/exim-lab";
const std::string kRunAsUnit = kSource + "/tests/support/run-as-unit";
const std::string kServiceUnit = kSource + "/packaging/mailwarden.service.in";
const std::string kHelperUnit = kSource + "/packaging/mailwarden-exim@.service.in";
const std::string kScriptDir = "/home/mwlabweb/public_html";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// systemd's part for mailwarden-exim.socket: a root-only listening socket; each
// connection is handed to a new `command` as its standard input and output.
class AcceptingSocket {
 public:
  AcceptingSocket(const std::string& path, std::vector<std::string> command,
                  const std::string& stderr_path)
      : command_(std::move(command)), stderr_path_(stderr_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AcceptingSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int connections() const { return connections_.load(); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  void Serve() {
    std::vector<std::string> args = command_;
    std::vector<char*> argv = Argv(args);
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(c, 0);
        ::dup2(c, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(err);
      ::close(c);
      int status = 0;
      ::waitpid(pid, &status, 0);  // one at a time, enough for one action and one alert task
    }
  }

  std::vector<std::string> command_;
  std::string stderr_path_;
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class EximHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string r = E2ESkipReason(); !r.empty()) GTEST_SKIP() << r;
    if (::access("/usr/sbin/exim4", X_OK) != 0) {
      GTEST_SKIP() << "Debian's exim4-daemon-light is not installed (scripts/install-deps "
                      "leaves it out on machines with another MTA)";
    }
    if (Sh("command -v swaks >/dev/null && command -v setpriv >/dev/null") != 0) {
      GTEST_SKIP() << "swaks or setpriv is not installed";
    }
    lab_ = sb_.OptDir() + "/../lab";
    lab_up_ = true;
    ASSERT_EQ(Sh(LabEnv() + " " + kLab + " up " + lab_ + " " + sb_.VarLogDir()), 0);
    ASSERT_EQ(Sh(kLab + " start " + lab_), 0);
    socket_ = sb_.RunDir() + "/mailwarden-exim.sock";
  }
  void TearDown() override {
    StopService();
    helper_.reset();
    if (lab_up_) Sh(kLab + " down " + lab_);
  }
  virtual std::string LabEnv() const { return ""; }

  std::string SrvNetns() const {
    std::ifstream f(lab_ + "/lab.env");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("SRV=", 0) == 0) return line.substr(4);
    }
    return "";
  }

  // The helper as mailwarden-exim@.service runs it, in the lab's namespaces (where
  // /usr/sbin/exim4 reads the lab's configuration and spool), `drop` taken out of its
  // capabilities.
  std::vector<std::string> HelperCommand(const std::string& drop = "") const {
    std::vector<std::string> cmd = {kLab, "run", lab_, kRunAsUnit};
    if (!drop.empty()) cmd.insert(cmd.end(), {"--drop", drop});
    cmd.insert(cmd.end(), {kHelperUnit, "-", "-", "-", "--", MW_BINARY_PATH, "exim-helper"});
    return cmd;
  }
  void ListenForHelper() {
    helper_ = std::make_unique<AcceptingSocket>(socket_, HelperCommand(),
                                                sb_.OptDir() + "/../helper-stderr");
  }

  // The service under its unit, as systemd starts it: INVOCATION_ID set, the helper's
  // socket in /run beside its own runtime directory, the lab's /home to look up the
  // owners of the customers' directories.
  void StartService(const std::string& config) {
    sb_.MakeServiceDirs();
    sb_.WriteConfig(config);
    std::vector<std::string> args = {kRunAsUnit};
    if (helper_) args.insert(args.end(), {"--bind", socket_, "/run/mailwarden-exim.sock"});
    args.insert(args.end(), {"--bind", lab_ + "/home", "/home", kServiceUnit, sb_.OptDir(),
                             sb_.VarLogDir(), SrvNetns(), "--", MW_BINARY_PATH});
    std::vector<char*> argv = Argv(args);
    const std::string err_path = sb_.OptDir() + "/../service-stderr";
    service_ = ::fork();
    if (service_ == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err, 2);
      ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_TRUE(sb_.WaitForLog("Watching /var/log/exim_mainlog", 10s))
        << sb_.ServiceLog() << ReadFile(err_path);
  }
  void StopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGKILL);
    ::waitpid(service_, nullptr, 0);
    service_ = -1;
  }

  // The action column of row 1 once it is set.
  std::string FirstAction() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      Rows rows = sb_.Query("SELECT action FROM emailreports WHERE id = 1");
      if (!rows.empty() && rows[0][0] != "NULL") return rows[0][0];
      std::this_thread::sleep_for(50ms);
    }
    return "(none after 30 s)";
  }
  std::string QueueListing() {
    const std::string out = lab_ + "/queue-listing";
    EXPECT_EQ(Sh(kLab + " run " + lab_ + " /usr/sbin/exim4 -bp > " + out), 0);
    return ReadFile(out);
  }
  std::string Diagnostics() const {
    return "service log:\n" + sb_.ServiceLog() + "helper stderr:\n" +
           (helper_ ? helper_->Stderr() : std::string("(no helper)")) + "exim log:\n" +
           ReadFile(sb_.VarLogDir() + "/exim_mainlog");
  }

  ServiceSandbox sb_;
  std::string lab_;
  bool lab_up_ = false;
  std::string socket_;
  std::unique_ptr<AcceptingSocket> helper_;
  pid_t service_ = -1;
};

// Every message stays queued, as a flood's messages do while Exim works through them.
class EximHelperHoldTest : public EximHelperTest {
 protected:
  std::string LabEnv() const override { return "MWLAB_QUEUE_ONLY=1"; }
};

TEST_F(EximHelperHoldTest, AHoldFreezesTheScriptsQueuedMailThroughTheHelper) {
  ListenForHelper();
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"actions": {"local_script": "hold"}})"));
  ASSERT_TRUE(sb_.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
      << Diagnostics();
  ASSERT_EQ(
      Sh("MWLAB_DELIVERIES=0 " + kLab + " local " + lab_ + " mwlabweb " + kScriptDir + " 10 Offer"),
      0);
  EXPECT_EQ(FirstAction(), "held 10 messages") << Diagnostics();
  const std::string listing = QueueListing();
  EXPECT_EQ(CountOf(listing, "<mwlabweb@mwlab.example> *** frozen ***"), 10) << listing;
  // Ten spool headers and one freeze, each its own connection and helper.
  EXPECT_EQ(helper_->connections(), 11) << Diagnostics();
  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Action on local_script " + kScriptDir + " (row 1): held 10 messages\n"),
            1);
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "cannot work under the unit"), 0);
}

// The negative control: the same hold with no helper listening runs Exim in the
// service's own sandbox, where it cannot switch users, and fails.
TEST_F(EximHelperHoldTest, WithoutTheHelperTheHoldFailsUnderTheUnit) {
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"actions": {"local_script": "hold"}})"));
  ASSERT_TRUE(sb_.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
      << Diagnostics();
  ASSERT_EQ(
      Sh("MWLAB_DELIVERIES=0 " + kLab + " local " + lab_ + " mwlabweb " + kScriptDir + " 10 Offer"),
      0);
  const std::string action = FirstAction();
  EXPECT_TRUE(action.starts_with("hold failed: exim -Mvh: exit 1: ")) << action << Diagnostics();
  EXPECT_EQ(CountOf(QueueListing(), "frozen"), 0);
  // Said once at the start, for the journal's warnings.
  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Holds cannot work under the unit: the Exim helper's socket "
                    "/run/mailwarden-exim.sock is missing (systemctl enable --now "
                    "mailwarden-exim.socket)\n"),
            1)
      << sb_.ServiceLog();
}

TEST_F(EximHelperTest, AnAlertMailIsDeliveredAtOnceThroughTheHelper) {
  ListenForHelper();
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"alerts": {"email_to": ["alerts@mwlab.example"]}})"));
  ASSERT_TRUE(sb_.WaitForLog("Alerts on: email alerts@mwlab.example (quiet period 15 min)", 10s))
      << Diagnostics();
  ASSERT_EQ(Sh(kLab + " smtp " + lab_ + " client mwlabuser@mwlab.example 10 'Invoice 42'"), 0);
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << Diagnostics();
  // Delivered by the helper's sendmail before it answered: the mark follows the
  // delivery, and the mailbox holds the alert by then.
  const std::string mbox = lab_ + "/home/mwlabweb/alerts.mbox";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sb_.Query("SELECT id FROM alert_delivery WHERE channel = 'email'") != Rows{{"1"}} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }

  const std::string mail = ReadFile(mbox);
  EXPECT_NE(mail.find("\nTo: alerts@mwlab.example\n"), std::string::npos) << Diagnostics();
  EXPECT_NE(mail.find(": 1 finding (authenticated)\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\"sender\": \"mwlabuser@mwlab.example\""), std::string::npos) << mail;
  EXPECT_EQ(sb_.Query("SELECT channel, id FROM alert_delivery"), (Rows{{"email", "1"}}));
  EXPECT_EQ(sb_.ServiceLog().find("Alert delivery failed"), std::string::npos) << Diagnostics();
  EXPECT_EQ(helper_->connections(), 1);
  // Nothing waits in Exim's queue for a later run.
  EXPECT_EQ(QueueListing(), "");
}

// Each capability of the helper's unit is needed for an alert mail to reach a mailbox at
// once: without one, Exim fails or leaves the mail queued.
TEST_F(EximHelperTest, EachCapabilityOfTheHelperUnitIsNeeded) {
  const std::string mail =
      R"({"verb":"submit","mail":"To: alerts@mwlab.example\nSubject: probe\n\nprobe\n"})";
  const std::string request = lab_ + "/request";
  std::ofstream(request) << mail << "\n";
  const std::string mbox = lab_ + "/home/mwlabweb/alerts.mbox";
  // The needed ones; CAP_KILL lets Exim stop a delivery process of another account at its
  // time limit, which this probe does not reach.
  for (const std::string drop :
       {"", "CAP_SETUID", "CAP_SETGID", "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER"}) {
    ::unlink(mbox.c_str());
    std::string cmd;
    for (const std::string& a : HelperCommand(drop)) cmd += "'" + a + "' ";
    const std::string answer_path = lab_ + "/answer";
    ASSERT_EQ(Sh(cmd + "< " + request + " > " + answer_path + " 2>&1"), 0) << drop;
    const std::string answer = ReadFile(answer_path);
    const bool delivered = ReadFile(mbox).find("\n\nprobe\n") != std::string::npos;
    if (drop.empty()) {
      EXPECT_TRUE(delivered) << answer;
      EXPECT_EQ(answer, R"({"exit_code":0,"exited":true,"output":"","signal":0,"timed_out":false})"
                        "\n");
    } else {
      EXPECT_FALSE(delivered) << "delivered without " << drop << ": " << answer;
    }
  }
}

}  // namespace
}  // namespace mw::testing
