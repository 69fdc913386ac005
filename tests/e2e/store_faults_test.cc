// The event store under faults of the host: a database locked by another program, a
// full disk, the database file deleted or replaced while the service runs. No finding
// is lost, and following the Exim log never waits for a locked or full database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/event_store.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

// With a per-minute threshold of 1 every arrival of a new sender is one finding.
constexpr char kOneRowPerSender[] = R"({"hourly_threshold": 1000000, "min_threshold": 1})";

std::string Sender(int n) { return "s" + std::to_string(n) + "@example.com"; }

std::string ArrivalLine(int n) {
  char id[32];
  snprintf(id, sizeof id, "1x%04d-%06d-0x", n % 10000, n);
  return std::string("2026-12-15 03:21:00 ") + id + " <= " + Sender(n) +
         " U=mwuser2 P=local S=527 T=\"Hello\" for alice@example.org\n";
}

// The service-log record of the finding of line n.
std::string FindingRecord(int n) { return "High Sent Rate per Minute " + Sender(n) + " 1\n"; }

std::vector<std::string> Senders(int from, int to) {
  std::vector<std::string> v;
  for (int n = from; n < to; ++n) v.push_back(Sender(n));
  return v;
}

std::vector<std::string> StoredSenders(const ServiceSandbox& sb) {
  std::vector<std::string> senders;
  for (auto& row : sb.Query("SELECT sender FROM emailreports ORDER BY id")) {
    senders.push_back(row[0]);
  }
  return senders;
}

void StartWithOneRow(ServiceSandbox& sb) {
  sb.WriteConfig(kOneRowPerSender);
  sb.AppendEximLog("");
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: 0)...", 10s))
      << sb.ServiceLog() << sb.Stderr();
  sb.AppendEximLog(ArrivalLine(0));
  ASSERT_TRUE(sb.WaitForRows(1, 20s)) << sb.ServiceLog();
}

// Another program holds the database's write lock for 30 s, six times the busy timeout,
// while 12 findings are made: each finding's record comes while the lock is still
// held, and every row is stored, in order, once the lock is gone.
TEST(StoreFaultsE2ETest, WriteLockHeldByAnotherProgram) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  ASSERT_NO_FATAL_FAILURE(StartWithOneRow(sb));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(sb.EventDbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked_at = std::chrono::steady_clock::now();
  for (int n = 1; n <= 12; ++n) {
    sb.AppendEximLog(ArrivalLine(n));
    EXPECT_TRUE(sb.WaitForLog(FindingRecord(n), 10s)) << sb.ServiceLog();
    std::this_thread::sleep_until(locked_at + n * 2s);
  }
  std::this_thread::sleep_until(locked_at + 30s);
  // Every line was followed while the lock was held.
  const std::string during = sb.ServiceLog();
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(CountOf(during, FindingRecord(n)), 1) << n;
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_TRUE(sb.WaitForRows(13, 30s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog("Stored 12 findings that waited for the database\n", 10s))
      << sb.ServiceLog();
  EXPECT_EQ(StoredSenders(sb), Senders(0, 13));
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "Error saving report: database is locked\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "Failed to log to DB: database is locked\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "Report saved successfully.\n"), 13) << log;
  EXPECT_EQ(sb.Stderr(), "");
}

// The data directory on a small tmpfs, in a mount namespace of the test's process so
// that the tmpfs goes with it. Fill() takes its last byte; Free() gives it back.
class SmallDataDisk {
 public:
  explicit SmallDataDisk(ServiceSandbox& sb) : data_(sb.OptDir() + "/mailwarden/app/data") {}
  ~SmallDataDisk() { ::umount2(data_.c_str(), MNT_DETACH); }
  void Mount() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=1m,mode=0750"), 0);
  }
  void Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char zeros[65536] = {};
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2) {
      while (::write(fd, zeros, chunk) == static_cast<ssize_t>(chunk)) {
      }
    }
    ::close(fd);
  }
  void Free() { ASSERT_EQ(::unlink(filler().c_str()), 0); }

 private:
  std::string filler() const { return data_ + "/filler"; }
  std::string data_;
};

// The service started with one row, then the disk filled and findings 1..n made: their
// records are out, their rows wait.
void FindingsWaitForAFullDisk(ServiceSandbox& sb, SmallDataDisk& disk, int n) {
  ASSERT_NO_FATAL_FAILURE(disk.Mount());
  ASSERT_NO_FATAL_FAILURE(StartWithOneRow(sb));
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  for (int i = 1; i <= n; ++i) sb.AppendEximLog(ArrivalLine(i));
  ASSERT_TRUE(sb.WaitForLog("Failed to log to DB: ", 20s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog(FindingRecord(n), 10s)) << sb.ServiceLog();
}

// The findings made while the disk is full wait in the queue and are stored, in order,
// once space is freed.
TEST(StoreFaultsE2ETest, FullDiskThenFreedLosesNoFinding) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  SmallDataDisk disk(sb);
  ASSERT_NO_FATAL_FAILURE(FindingsWaitForAFullDisk(sb, disk, 5));
  EXPECT_EQ(StoredSenders(sb), Senders(0, 1));

  ASSERT_NO_FATAL_FAILURE(disk.Free());
  ASSERT_TRUE(sb.WaitForRows(6, 30s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog("Stored 5 findings that waited for the database\n", 10s))
      << sb.ServiceLog();
  EXPECT_EQ(StoredSenders(sb), Senders(0, 6));
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "Error saving report: database or disk is full\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "Failed to log to DB: database or disk is full\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "Report saved successfully.\n"), 6) << log;
  EXPECT_EQ(sb.Query("PRAGMA integrity_check"), (Rows{{"ok"}}));
  sb.Kill();
}

// A stop while findings still wait for a full disk: the stop record counts the findings
// that were never stored, at warning level, and the exit status says the stop lost them.
TEST(StoreFaultsE2ETest, AStopThatLosesFindingsSaysSoAndFails) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  SmallDataDisk disk(sb);
  ASSERT_NO_FATAL_FAILURE(FindingsWaitForAFullDisk(sb, disk, 2));
  sb.Signal(SIGTERM);
  EXPECT_EQ(sb.WaitExit(20s), 1) << sb.ServiceLog();
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(
      CountOf(log, "Stopped on SIGTERM: the Exim log /var/log/exim_mainlog was read up to offset " +
                       std::to_string(ArrivalLine(0).size() * 3) +
                       "; the database is closed; 2 findings were not stored\n"),
      1)
      << log;
  EXPECT_EQ(StoredSenders(sb), Senders(0, 1));
}

// The database deleted, then a restored copy moved over it: each later row is stored in
// the file at the path, and the copy's rows are kept.
TEST(StoreFaultsE2ETest, DatabaseDeletedOrReplacedUnderTheService) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  ASSERT_NO_FATAL_FAILURE(StartWithOneRow(sb));
  const std::string reopened =
      "Event database /opt/mailwarden/app/data/daz_events.db was replaced or deleted: "
      "reopened it\n";

  ASSERT_EQ(::unlink(sb.EventDbPath().c_str()), 0);
  sb.AppendEximLog(ArrivalLine(1));
  ASSERT_TRUE(sb.WaitForLog("Report saved successfully.\n", 20s, 2)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT id, sender FROM emailreports"), (Rows{{"1", Sender(1)}}));

  const std::string copy = sb.OptDir() + "/mailwarden/app/data/restored.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  const std::string sql = std::string(kCreateTableSQL) +
                          "; INSERT INTO emailreports (id, sender) VALUES (7, 'restored')";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(::rename(copy.c_str(), sb.EventDbPath().c_str()), 0);
  sb.AppendEximLog(ArrivalLine(2));
  ASSERT_TRUE(sb.WaitForLog("Report saved successfully.\n", 20s, 3)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT id, sender FROM emailreports ORDER BY id"),
            (Rows{{"7", "restored"}, {"8", Sender(2)}}));
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, reopened), 2) << log;
  EXPECT_EQ(CountOf(log, "Error saving report"), 0) << log;
  EXPECT_EQ(sb.Stderr(), "");
}

}  // namespace
}  // namespace mw::testing
