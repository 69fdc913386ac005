// Each panel's Exim found where its files are: the panel named by its own markers, and
// the service's own candidate lists picking that panel's log, map and Exim; `check`
// naming what it found and warning when the service would use another panel's file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzer/domain_owners.h"
#include "commands/check_command.h"
#include "config/hosting_panels.h"
#include "platform/executables.h"
#include "platform/file_system.h"
#include "service/log_monitor.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

// The host's absolute paths, rebased under a temporary directory: a fake server whose
// files are real ones (so every part reads them as it would), and nothing else of the
// host is seen.
class RebasedFileSystem final : public FileSystem {
 public:
  explicit RebasedFileSystem(std::string root) : root_(std::move(root)) {}
  Result<FileInfo> Stat(const std::string& path) override {
    return RealFileSystem().Stat(Rebased(path));
  }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    return RealFileSystem().OpenRead(Rebased(path));
  }

  // Makes `path` (and its directories) as a file holding `text`.
  void Put(const std::string& path, const std::string& text = "") {
    const std::filesystem::path real = Rebased(path);
    std::filesystem::create_directories(real.parent_path());
    std::ofstream(real, std::ios::binary) << text;
  }

 private:
  std::string Rebased(const std::string& path) const {
    return path.starts_with(root_) ? path : root_ + path;
  }
  std::string root_;
};

const HostingPanel& Panel(std::string_view name) {
  for (const HostingPanel& p : kHostingPanels)
    if (p.name == name) return p;
  ADD_FAILURE() << "no panel " << name;
  return kHostingPanels[0];
}

// A server of `panel`: one marker and the first place of each of its files.
void PutServer(RebasedFileSystem& fs, const HostingPanel& panel) {
  fs.Put(std::string(panel.markers[0]));
  fs.Put(std::string(panel.eximBinary[0]));
  fs.Put(std::string(panel.spool[0]) + "/input/.keep");
  fs.Put(std::string(panel.mainLog[0]));
  if (!panel.domainMap[0].empty()) fs.Put(std::string(panel.domainMap[0]), "shop.example: custa\n");
}

// On a server of each panel, what the panel table finds is exactly what the service's
// own lists pick: the followed log, the domain owner map and the Exim it runs.
TEST(HostingPanelTest, EachPanelsFilesAreTheOnesTheServiceUses) {
  for (const HostingPanel& panel : kHostingPanels) {
    SCOPED_TRACE(std::string(panel.name));
    testing::TempDir dir{"mw-panel"};
    RebasedFileSystem fs(dir.path());
    PutServer(fs, panel);

    const std::optional<FoundPanel> found = FindHostingPanel(fs);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->panel->name, panel.name);
    EXPECT_EQ(found->marker, panel.markers[0]);
    EXPECT_EQ(found->eximBinary, panel.eximBinary[0]);
    EXPECT_EQ(found->spool, panel.spool[0]);
    EXPECT_EQ(found->mainLog, panel.mainLog[0]);
    EXPECT_EQ(found->domainMap, panel.domainMap[0]);

    const std::vector<std::string> logs(kEximLogCandidates.begin(), kEximLogCandidates.end());
    Result<LocatedEximLog> located = LocateEximLog(fs, EximLogSetting{}, logs, WallTime{});
    ASSERT_TRUE(located.ok()) << located.error().text();
    EXPECT_EQ(located.value().path, panel.mainLog[0]);

    testing::CapturedLog log;
    DomainOwnerSource owners(fs, log.clock, log.logger);
    owners.Refresh("");
    EXPECT_EQ(owners.Path(), panel.domainMap[0]);

    std::string exim;
    for (const std::string& candidate : kEximBinaryCandidates) {
      if (fs.Stat(candidate).ok()) {
        exim = candidate;
        break;
      }
    }
    EXPECT_EQ(exim, panel.eximBinary[0]);
  }
}

TEST(HostingPanelTest, APanelIsNamedByItsMarkersOnly) {
  testing::TempDir dir{"mw-panel"};
  RebasedFileSystem fs(dir.path());
  // Exim's files alone name no panel: every panel shares them.
  fs.Put("/usr/sbin/exim");
  fs.Put("/var/log/exim_mainlog");
  fs.Put("/etc/userdomains");
  EXPECT_FALSE(FindHostingPanel(fs).has_value());

  // A DirectAdmin server that also has Debian's exim4 installed is DirectAdmin's; a
  // marker found by its second place counts as well.
  fs.Put("/usr/local/directadmin/conf/directadmin.conf");
  fs.Put("/usr/sbin/exim4");
  std::optional<FoundPanel> found = FindHostingPanel(fs);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->panel->name, "DirectAdmin");
  EXPECT_EQ(found->marker, "/usr/local/directadmin/conf/directadmin.conf");
  EXPECT_EQ(found->mainLog, "");  // its own log is not there
  EXPECT_EQ(found->domainMap, "");

  // Webuzo's log is found in its second place.
  testing::TempDir dir2{"mw-panel"};
  RebasedFileSystem webuzo(dir2.path());
  webuzo.Put("/usr/local/webuzo/.keep");
  webuzo.Put("/var/log/exim/mainlog");
  found = FindHostingPanel(webuzo);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->panel->name, "Webuzo");
  EXPECT_EQ(found->mainLog, "/var/log/exim/mainlog");
}

struct CheckServer {
  testing::TempDir dir{"mw-panel-check"};
  RebasedFileSystem fs{dir.path()};
  testing::FakeClock clock;
  CheckPaths paths;
  CheckServer() {
    fs.Put(dir / "config.json", "{}");
    paths.config = dir / "config.json";
    paths.serviceLog = dir / "service.log";
    paths.eventDb = dir / "events.db";
    paths.debianEximDir = dir / "exim4";
    paths.systemdRuntime = dir / "no-systemd";
    paths.eximHelperSocket = dir / "exim.sock";
  }
  std::string Check() { return RunCheck(paths, fs, clock).text; }
};

TEST(HostingPanelTest, CheckNamesThePanelAndWhatItUses) {
  CheckServer s;
  PutServer(s.fs, Panel("cPanel & WHM"));
  const std::string text = s.Check();
  for (const char* want : {
           "Hosting panel: cPanel & WHM (/usr/local/cpanel/cpanel found)\n",
           "  Exim: /usr/sbin/exim: reads spool headers",
           "  spool: /var/spool/exim: read only through Exim's own commands\n",
           "  main log: /var/log/exim_mainlog: followed unless exim_log names another\n",
           "  domain owner map: /etc/userdomains: gives SMTP logins their account",
           "  domain owner map /etc/userdomains: 1 domains of 1 accounts\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("not cPanel"), std::string::npos) << text;

  CheckServer none;
  EXPECT_NE(none.Check().find(kNoHostingPanelText), std::string::npos);
}

// A DirectAdmin server with a stale cPanel-style log and map left beside its own: the
// service's order picks the stale ones, and check says so.
TEST(HostingPanelTest, CheckWarnsWhenTheServiceWouldUseAnotherFile) {
  CheckServer s;
  PutServer(s.fs, Panel("DirectAdmin"));
  s.fs.Put("/var/log/exim_mainlog");
  s.fs.Put("/etc/userdomains", "old.example: olduser\n");
  s.fs.Put("/usr/local/directadmin/conf/directadmin.conf");
  const std::string text = s.Check();
  for (const char* want : {
           "the Exim log followed is /var/log/exim_mainlog, not DirectAdmin's "
           "/var/log/exim/mainlog",
           "the domain owner map read is /etc/userdomains, not DirectAdmin's "
           "/etc/virtual/domainowners",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }

  // A Debian exim4 server with a hand-built /usr/sbin/exim beside it.
  CheckServer d;
  PutServer(d.fs, Panel("Debian's exim4 (no panel)"));
  d.fs.Put("/usr/sbin/exim");
  const std::string debian = d.Check();
  EXPECT_NE(debian.find("Hosting panel: Debian's exim4 (no panel)"), std::string::npos) << debian;
  EXPECT_NE(debian.find("the service runs the Exim at /usr/sbin/exim, not Debian's exim4 (no "
                        "panel)'s /usr/sbin/exim4"),
            std::string::npos)
      << debian;
}

}  // namespace
}  // namespace mw
