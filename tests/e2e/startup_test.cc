// The service's start: service log, configuration, the first task records.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

// A record begins with the local date and time, "YYYY/MM/DD HH:MM:SS ".
bool HasStamp(const std::string& record) {
  if (record.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    char want = i == 4 || i == 7 ? '/' : i == 10 || i == 19 ? ' ' : i == 13 || i == 16 ? ':' : '9';
    if (want == '9' ? !isdigit(static_cast<unsigned char>(record[i])) : record[i] != want)
      return false;
  }
  return true;
}

TEST(StartupE2ETest, MissingLogDirectoryIsCriticalOnStandardError) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;  // no /opt/mailwarden at all
  sb.Start();
  ASSERT_EQ(sb.WaitExit(10s), 1);
  std::string err = sb.Stderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(CountOf(err, "\n"), 1) << err;
  EXPECT_TRUE(HasStamp(err)) << err;
  EXPECT_EQ(err.find("CRITICAL: Could not open log file: open /opt/mailwarden/logs/mwdosm.log: "),
            20u)
      << err;
  EXPECT_EQ(sb.Stdout(), "");
}

TEST(StartupE2ETest, ConfigurationMissingOrInvalidEndsTheStartWithStatusOne) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    const char* error_start;
  } cases[] = {
      {"missing", nullptr, "Failed to load config: open /opt/mailwarden/app/data/daz_conf.json: "},
      {"empty", "", "Failed to load config: "},
      {"array", "[]", "Failed to load config: "},
      {"wrong type", "{\"hourly_threshold\": \"60\"}", "Failed to load config: "},
      {"fraction", "{\"min_threshold\": 6e1}", "Failed to load config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.AppendEximLog("");
    if (c.config != nullptr) sb.WriteConfig(c.config);
    sb.Start();
    ASSERT_EQ(sb.WaitExit(10s), 1);
    std::string log = sb.ServiceLog();
    EXPECT_EQ(CountOf(log, "\n"), 1) << log;
    EXPECT_TRUE(HasStamp(log)) << log;
    EXPECT_EQ(log.find("Failed to load config: "), 20u) << log;
    EXPECT_EQ(log.find(c.error_start), 20u) << log;
    EXPECT_EQ(log.find("[LogMon]"), std::string::npos);
  }
}

TEST(StartupE2ETest, ExistingServiceLogIsAppendedTo) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  {
    FILE* f = fopen(sb.ServiceLogPath().c_str(), "w");
    fputs("earlier content\n", f);
    fclose(f);
  }
  sb.Start();  // no configuration: one record, then exit
  ASSERT_EQ(sb.WaitExit(10s), 1);
  EXPECT_EQ(sb.ServiceLog().rfind("earlier content\n", 0), 0u) << sb.ServiceLog();
  EXPECT_EQ(CountOf(sb.ServiceLog(), "Failed to load config:"), 1);
}

TEST(StartupE2ETest, PacketMonitorStartsOnlyForExactlyEnable) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    const char* config;
    bool pcap;
  } cases[] = {
      {"{}", false},
      {"{\"libpcap\": \"Enable\"}", false},
      {"{\"libpcap\": \"enabled\"}", false},
      {"{\"libpcap\": \"\"}", false},
      {"{\"LIBPCAP\": \"enable\"}", true},
  };
  // The packet monitor opens capture sockets: give the service a network namespace of
  // its own (only its loopback), so the host's interfaces are never captured.
  const std::string netns = "mw-startup-" + std::to_string(getpid());
  ASSERT_EQ(Sh("ip netns add " + netns), 0);
  struct NetnsGuard {
    std::string name;
    ~NetnsGuard() { Sh("ip netns del " + name); }
  } guard{netns};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.AppendEximLog("");
    sb.WriteConfig(c.config);
    SandboxOptions options;
    options.netns = netns;
    sb.Start(options);
    ASSERT_TRUE(sb.WaitForLog("[LogMon] Starting Exim Log Monitor...\n", 10s)) << sb.ServiceLog();
    if (c.pcap) {
      EXPECT_TRUE(sb.WaitForLog("[PcapMon] Starting Packet Monitor (Port 25)...\n", 10s));
      // Only loopback there: nothing to capture, and the rest of the service runs on.
      EXPECT_TRUE(sb.WaitForLog(
          "[ZorizedEdu] Started pure-Go monitoring on all active interfaces...\n", 10s));
    } else {
      // The log monitor's own start records show the service got past start-up.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(sb.ServiceLog().find("[PcapMon]"), std::string::npos) << sb.ServiceLog();
    }
    EXPECT_TRUE(sb.Running()) << sb.ServiceLog();
    sb.Kill();
  }
}

}  // namespace
}  // namespace mw::testing
