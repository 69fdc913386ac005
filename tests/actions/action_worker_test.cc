/*
 * Drives ActionWorker in two ways: by passing rows straight to Handle, and as a started task that
 * polls an event database for new rows. A row goes through the policy first; a hold or an
 * authenticated command then needs its counted messages confirmed in Exim's queue before anything
 * is frozen or run. The outcome shows up as a text, a log record and a count, and the task also
 * writes the text into the row's action column. A fake runner plays Exim's queue and records the
 * child processes, and it outlives the workers of a test. Task tests must wait for the start
 * record before saving rows that count as new.
 */
#include "actions/action_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/event_store.h"
#include "support/capture_log.h"
#include "support/db_rows.h"
#include "support/fake_exim.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using testing::FakeEximRunner;

// Treats every name but root as an existing account with UID 1002, so in these tests no row is
// skipped as an unknown or system account unless it names root.
class AllNormalAccounts final : public Accounts {
 public:
  Result<std::optional<int64_t>> GidOf(const std::string&) override {
    return std::optional<int64_t>();
  }
  Result<std::optional<int64_t>> UidOf(const std::string& name) override {
    return std::optional<int64_t>(name == "root" ? 0 : 1002);
  }
  int64_t FirstNormalUid() override { return 1000; }
};

const char kArrival[] =
    "2026-12-15 10:11:36 1xdPVQ-0000PB-02 <= webacct@host.example U=webacct P=local S=396 "
    "T=\"Hi\" for a@remote.example";

// A local script finding that counted two messages, Aa-01 and Aa-02. Neither is put in the queue
// here: a test adds those it wants to be found there. The reference ID is a third message, so a
// hold that used it instead of the counted IDs would be noticed.
StoredFinding ScriptRow(int64_t id) {
  return StoredFinding{.id = id,
                       .finding = Finding{.kind = FindingKind::kLocalScript,
                                          .time = "2026-12-15 10:11:36",
                                          .reference_id = "1xdPVQ-0000PB-02",
                                          .source = " Local Directory",
                                          .sender = "webacct@host.example",
                                          .cwd = "/home/webacct/public_html",
                                          .timeinterval = "10/m",
                                          .transaction_log = kArrival,
                                          .account = "webacct",
                                          .messages = {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02"}}};
}

// The one message a login's finding counted, an ID of Exim's form of its own per login.
std::string AuthMessage(const std::string& login) {
  static constexpr char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // std::hash gives equal results for equal strings only within one run of the program, which is
  // enough: the queue entry, the finding and the expected argv are computed in the same process. A
  // hash of 63 gives digits 1 and 1, so the ID ends in "-11".
  const size_t h = std::hash<std::string>{}(login);
  return std::string("1xdPVQ-0000Au-") + kDigits[h % 62] + kDigits[h / 62 % 62];
}

class ActionWorkerTest : public ::testing::Test {
 protected:
  ActionWorkerTest() {
    // A stand-in for Exim's binary: it must exist and be executable to be found.
    std::ofstream(exim_path_) << "#!/bin/sh\nexit 9\n";
    ::chmod(exim_path_.c_str(), 0755);
  }
  // Builds a worker for direct calls of Handle. Those tests pass the Config themselves, so the
  // getter returns a default one, and no database path is set because the task is not started.
  std::unique_ptr<ActionWorker> Worker(const CountedMessageSource* counted = nullptr) {
    ActionWorkerOptions options;
    options.counted = counted;
    // The first candidate does not exist, so a hold works only if the search goes on to the
    // second.
    options.eximCandidates = {dir_ / "missing-exim", exim_path_};
    options.host = "mail.example";
    return std::make_unique<ActionWorker>([] { return std::make_shared<const Config>(); }, exim_,
                                          accounts_, RealFileSystem(), log_.clock, log_.logger,
                                          options);
  }
  // An authenticated finding on `login`; its counted message is queued, as the login's,
  // unless `queued` is false.
  StoredFinding AuthRow(int64_t id, const std::string& login, bool queued = true) {
    if (queued) {
      exim_.Add({.id = AuthMessage(login),
                 .sender = login,
                 .hostAuth = "dovecot_login",
                 .authId = login});
    }
    return StoredFinding{.id = id,
                         .finding = Finding{.kind = FindingKind::kAuthenticated,
                                            .source = "Authenticated User",
                                            .sender = login,
                                            .authsender = "dovecot_login:" + login,
                                            .timeinterval = "10/m",
                                            .account = login,
                                            .messages = {AuthMessage(login)}}};
  }
  static Config Actions(ActionsConfig actions) {
    Config c;
    c.actions = std::move(actions);
    c.EmailMap = {"root", "mailnull", "cpanel", "exim"};
    return c;
  }

  // The order of these members matters: the path is made from the directory and the runner from
  // the path, and members are initialized in the order of their declaration.
  testing::TempDir dir_;
  const std::string exim_path_ = dir_ / "exim";
  FakeEximRunner exim_{exim_path_};
  AllNormalAccounts accounts_;
  testing::CapturedLog log_;
};

// Four messages are queued, and only the two whose IDs the finding stored may be frozen. Bb-01
// belongs to another login; Aa-03 has the right login but is not among the stored IDs, so matching
// the account alone would freeze one too many.
TEST_F(ActionWorkerTest, HoldFreezesTheAccount_sQueuedMessages) {
  exim_.Add(
      {.id = "1xdPVP-0000Aa-01", .login = "webacct", .uid = 1002, .sender = "a@b", .local = true});
  exim_.Add(
      {.id = "1xdPVP-0000Aa-02", .login = "webacct", .uid = 1002, .sender = "a@b", .local = true});
  exim_.Add(
      {.id = "1xdPVP-0000Bb-01", .login = "other", .uid = 1003, .sender = "a@b", .local = true});
  // The same account from another directory: not counted by this finding's counter.
  exim_.Add(
      {.id = "1xdPVP-0000Aa-03", .login = "webacct", .uid = 1002, .sender = "a@b", .local = true});
  std::unique_ptr<ActionWorker> worker = Worker();
  const Config config = Actions({.localScript = ActionKind::kHold});

  // The fake clock is not moved between the two calls, so the second row falls into the quiet
  // period that the first one started.
  EXPECT_EQ(worker->Handle(ScriptRow(5), config), "held 2 messages");
  EXPECT_EQ(exim_.FrozenIds(), (std::vector<std::string>{"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02"}));
  // The next finding on the same directory, within the quiet period.
  EXPECT_EQ(worker->Handle(ScriptRow(6), config), "skipped: quiet period");
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{
                "Action on local_script /home/webacct/public_html (row 5): held 2 messages\n",
                "Action skipped on local_script /home/webacct/public_html (row 6): quiet "
                "period\n"}));
  EXPECT_EQ(worker->Counts(), (ActionCounts{.held = 1, .skipped = 1}));
}

TEST_F(ActionWorkerTest, DryRunSaysWhatItWouldDoAndDoesNothing) {
  exim_.Add(
      {.id = "1xdPVP-0000Aa-01", .login = "webacct", .uid = 1002, .sender = "a@b", .local = true});
  std::unique_ptr<ActionWorker> worker = Worker();
  // The finding has two counted IDs and only Aa-01 is queued, so the number in the text comes from
  // asking the queue, not from the length of the stored list.
  EXPECT_EQ(
      worker->Handle(ScriptRow(1), Actions({.localScript = ActionKind::kHold, .dryRun = true})),
      "dry run: would hold 1 message");  // the other counted one has left the queue
  EXPECT_EQ(
      worker->Handle(AuthRow(2, "u@c.example"), Actions({.authenticated = ActionKind::kCommand,
                                                         .command = {"/usr/local/bin/suspend"},
                                                         .dryRun = true})),
      "dry run: would run command");
  EXPECT_TRUE(exim_.FrozenIds().empty());
  // A dry run may still start Exim to look at the queue. What must not appear is -Mf, the option
  // that freezes a message, or the configured command.
  for (const ChildRequest& r : exim_.Runs()) {
    EXPECT_NE(r.argv[0], "/usr/local/bin/suspend");
    EXPECT_NE(r.argv.at(1), "-Mf");
  }
  // A dry run has a count of its own and adds nothing to the held or command counts.
  EXPECT_EQ(worker->Counts(), (ActionCounts{.dryRuns = 2}));
}

TEST_F(ActionWorkerTest, CommandGetsTheFindingOnStandardInput) {
  std::unique_ptr<ActionWorker> worker = Worker();
  const Config config = Actions(
      {.authenticated = ActionKind::kCommand, .command = {"/usr/local/bin/suspend", "--outgoing"}});
  EXPECT_EQ(worker->Handle(AuthRow(7, "u@c.example"), config), "command exit 0");
  // The spool's proof first: the counted message's header.
  ASSERT_EQ(exim_.Runs().size(), 2u);
  EXPECT_EQ(exim_.Runs()[0].argv,
            (std::vector<std::string>{exim_path_, "-Mvh", AuthMessage("u@c.example")}));
  const ChildRequest run = exim_.Runs()[1];
  // The command runs with the configured words as its argv and nothing appended; the finding
  // reaches it only as JSON on standard input.
  EXPECT_EQ(run.argv, (std::vector<std::string>{"/usr/local/bin/suspend", "--outgoing"}));
  nlohmann::json doc = nlohmann::json::parse(run.input);
  EXPECT_EQ(doc["id"], 7);
  EXPECT_EQ(doc["host"], "mail.example");
  EXPECT_EQ(doc["kind"], "authenticated");
  EXPECT_EQ(doc["authsender"], "dovecot_login:u@c.example");
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{
                                 "Action on authenticated u@c.example (row 7): command exit 0\n"});
  EXPECT_EQ(worker->Counts(), (ActionCounts{.commands = 1}));
}

// Each way a command can fail has its own text, and the same text must appear in the return value
// and the log record. The child that ran out of time also has signal 9 set, so the time limit has
// to be looked at before the signal, or the text would blame the signal.
TEST_F(ActionWorkerTest, FailedActionsAreTextsRecordsAndCounts) {
  struct Case {
    const char* name;
    ChildOutcome outcome;
    std::string start_error;
    std::string text;
  } cases[] = {
      {"non-zero exit", {.exited = true, .exitCode = 3}, "", "command exit 3"},
      {"time limit", {.signal = 9, .timedOut = true}, "", "command timed out"},
      {"signal", {.signal = 11}, "", "command killed by signal 11"},
      {"cannot start",
       {},
       "exec /x: no such file or directory",
       "command failed: exec /x: no such file or directory"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    // Sets how the fake runner answers for programs other than Exim; the -Mvh look before the
    // command still succeeds.
    exim_.otherOutcome = c.outcome;
    exim_.otherStartError = c.start_error;
    // A new worker for each case starts with zero counts and remembers no sender. All cases use
    // the same login at the same clock time, so a shared worker would answer later ones with the
    // quiet period.
    std::unique_ptr<ActionWorker> worker = Worker();
    const Config config =
        Actions({.authenticated = ActionKind::kCommand, .command = {"/usr/local/bin/suspend"}});
    EXPECT_EQ(worker->Handle(AuthRow(++id, "u@c.example"), config), c.text) << c.name;
    EXPECT_EQ(log_.Messages().back(), "Action failed on authenticated u@c.example (row " +
                                          std::to_string(id) + "): " + c.text + "\n")
        << c.name;
    EXPECT_EQ(worker->Counts(), (ActionCounts{.failed = 1})) << c.name;
  }

  // No Exim binary where it is looked for.
  ActionWorkerOptions options;
  options.eximCandidates = {dir_ / "no-exim", dir_ / "no-exim4"};
  ActionWorker no_exim([] { return std::make_shared<const Config>(); }, exim_, accounts_,
                       RealFileSystem(), log_.clock, log_.logger, options);
  // The text names every path that was tried, so an administrator can see where Exim was expected.
  EXPECT_EQ(no_exim.Handle(ScriptRow(9), Actions({.localScript = ActionKind::kHold})),
            "hold failed: no Exim binary at " + (dir_ / "no-exim") + ", " + (dir_ / "no-exim4"));
}

// Separates two kinds of inaction. A class without an action gives nullopt, with no text and no
// record; a whitelisted sender gives a skip with both.
TEST_F(ActionWorkerTest, NoActionConfiguredLeavesTheColumnAlone) {
  std::unique_ptr<ActionWorker> worker = Worker();
  const Config config = Actions({.localRelay = ActionKind::kHold});
  EXPECT_EQ(worker->Handle(ScriptRow(1), config), std::nullopt);
  EXPECT_EQ(worker->Handle(AuthRow(2, "root"), Actions({.authenticated = ActionKind::kCommand,
                                                        .command = {"/bin/true"}})),
            "skipped: whitelisted");
  // Neither row started a child process, so class and whitelist are settled before Exim is asked.
  EXPECT_TRUE(exim_.Runs().empty());
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{
                                 "Action skipped on authenticated root (row 2): whitelisted\n"});
}

// Forged arrivals of a victim's login made the finding: its counted IDs were never in
// the spool but for one real queued message of the victim. Neither a hold nor a command
// acts, and the row says why; a direct connection needs no spool.
TEST_F(ActionWorkerTest, NoActionWithoutTheSpool_sProof) {
  std::unique_ptr<ActionWorker> worker = Worker();
  // AuthRow queues one real message of the victim. The three IDs added below are not in the queue,
  // which makes 3 of 4 unproven.
  StoredFinding forged = AuthRow(1, "victim@c.example");
  for (const char* id : {"1xdPVQ-0000Zz-01", "1xdPVQ-0000Zz-02", "1xdPVQ-0000Zz-03"}) {
    forged.finding.messages.push_back(id);
  }
  const std::string why =
      "skipped: 3 of the 4 counted messages are not in Exim's queue as the sender's "
      "(delivered, or never there): no proof outside the log";
  EXPECT_EQ(worker->Handle(forged, Actions({.authenticated = ActionKind::kHold})), why);
  EXPECT_TRUE(exim_.FrozenIds().empty());
  // The record has its own "skipped" wording, so only the reason is compared: substr(9) cuts off
  // "skipped: ", which is nine characters long.
  EXPECT_EQ(log_.Messages().back(),
            "Action skipped on authenticated victim@c.example (row 1): " + why.substr(9) + "\n");

  forged.id = 2;
  // Under another login the victim's queued message no longer belongs to the sender either, so
  // none of the four IDs is proof. The new login also keeps this row apart from the first sender's
  // quiet period.
  forged.finding.sender = forged.finding.account = "other@c.example";
  forged.finding.authsender = "dovecot_login:other@c.example";
  const Config command =
      Actions({.authenticated = ActionKind::kCommand, .command = {"/usr/local/bin/suspend"}});
  // Only the prefix is compared here: what matters is that the command is refused as well, not how
  // the reason is worded.
  EXPECT_EQ(worker->Handle(forged, command).value_or("").substr(0, 9), "skipped: ");
  EXPECT_EQ(worker->Handle(AuthRow(3, "gone@c.example", /*queued=*/false), command),
            "skipped: none of the 1 counted message is still queued");
  // Has no counted messages at all, yet its command runs. Asking the spool for this class would
  // turn the row into a skip.
  StoredFinding direct{.id = 4,
                       .finding = Finding{.kind = FindingKind::kDirectSmtp,
                                          .source = "1002",
                                          .sender = "webacct",
                                          .account = "webacct",
                                          .uid = 1002}};
  EXPECT_EQ(worker->Handle(direct, Actions({.directSmtp = ActionKind::kCommand,
                                            .command = {"/usr/local/bin/suspend"}})),
            "command exit 0");
  // Exim was used only to read headers, and the one command that ran was given the direct_smtp
  // row, not either of the authenticated ones.
  for (const ChildRequest& r : exim_.Runs()) {
    if (r.argv[0] == exim_path_) {
      EXPECT_EQ(r.argv.at(1), "-Mvh");
    }
    if (r.argv[0] == "/usr/local/bin/suspend") {
      EXPECT_EQ(nlohmann::json::parse(r.input)["kind"], "direct_smtp");
    }
  }
  EXPECT_EQ(worker->Counts(), (ActionCounts{.commands = 1, .skipped = 3}));
}

// What the sender's counter counted after each finding, as the rules would say.
class ScriptedCounters final : public CountedMessageSource {
 public:
  std::vector<std::string> CountedAfter(FindingKind kind, std::string_view key,
                                        std::string_view id) const override {
    asked.push_back(std::string(FindingKindName(kind)) + " " + std::string(key) + " after " +
                    std::string(id));
    return later;
  }
  std::vector<std::string> later;
  // Mutable because the interface makes CountedAfter const, while this fake has to write down each
  // call.
  mutable std::vector<std::string> asked;
};

// A hold also takes what the counter counted after the finding, each confirmed all the
// same; nothing to freeze is a skip with its reason.
TEST_F(ActionWorkerTest, HoldTakesLaterCountedMessagesAndSaysWhyNothingWasHeld) {
  for (const char* id : {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-05", "1xdPVP-0000Aa-06"}) {
    exim_.Add({.id = id, .login = "webacct", .uid = 1002, .sender = "a@b", .local = true});
  }
  // Counted later under the same key, but by another account: not confirmed.
  exim_.Add(
      {.id = "1xdPVP-0000Bb-07", .login = "other", .uid = 1003, .sender = "a@b", .local = true});
  ScriptedCounters counters;
  // Stored and later IDs together are Aa-01, Aa-02, Aa-05, Aa-06 and Bb-07. Aa-02 is not queued
  // and Bb-07 has another login, which leaves the three that are held.
  counters.later = {"1xdPVP-0000Aa-05", "1xdPVP-0000Aa-06", "1xdPVP-0000Bb-07"};
  std::unique_ptr<ActionWorker> worker = Worker(&counters);
  const Config config = Actions({.localScript = ActionKind::kHold});
  EXPECT_EQ(worker->Handle(ScriptRow(1), config), "held 3 messages");
  // The question names the class, the sender's key and the last stored ID, so the counter can
  // return just what came after it.
  EXPECT_EQ(counters.asked, std::vector<std::string>{
                                "local_script /home/webacct/public_html after 1xdPVP-0000Aa-02"});
  EXPECT_EQ(exim_.FrozenIds(),
            (std::vector<std::string>{"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-05", "1xdPVP-0000Aa-06"}));

  // Skips: a row without stored IDs (the counter is not asked), then IDs of which none is
  // queued any more, then only frozen ones, each on a directory of its own.
  counters.later.clear();
  // A row with its own directory is a new sender, so the quiet period does not hide the reason
  // under test.
  const auto row = [](int64_t id, const std::string& dir, std::vector<std::string> messages) {
    StoredFinding r = ScriptRow(id);
    r.finding.cwd = dir;
    r.finding.messages = std::move(messages);
    return r;
  };
  EXPECT_EQ(worker->Handle(row(2, "/home/webacct/a", {}), config),
            "skipped: no counted messages stored with the finding");
  EXPECT_EQ(
      worker->Handle(row(3, "/home/webacct/b", {"1xdPVP-0000Zz-01", "1xdPVP-0000Zz-02"}), config),
      "skipped: none of the 2 counted messages is still queued");
  // Aa-05 was frozen by the first hold and Zz-01 was never queued: one of two is still there, and
  // nothing is left to freeze.
  EXPECT_EQ(
      worker->Handle(row(4, "/home/webacct/c", {"1xdPVP-0000Aa-05", "1xdPVP-0000Zz-01"}), config),
      "skipped: 1 of the 2 counted messages is still queued, all frozen already");
  // One question each for rows 1, 3 and 4. Row 2 had no last ID to ask from.
  EXPECT_EQ(counters.asked.size(), 3u);
  const std::vector<std::string> logged = log_.Messages();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1],
            "Action skipped on local_script /home/webacct/a (row 2): no counted messages stored "
            "with the finding\n");
  EXPECT_EQ(logged[2],
            "Action skipped on local_script /home/webacct/b (row 3): none of the 2 counted "
            "messages is still queued\n");
  EXPECT_EQ(worker->Counts(), (ActionCounts{.held = 1, .skipped = 3}));
}

// Waits up to 10 s for `done` to hold, looking every 5 ms.
template <typename F>
bool Eventually(F done) {
  // Uses the real steady clock, not the fixture's fake one, which moves only when a test advances
  // it. The condition is tested before the deadline, so it is looked at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Rows already in the database when the task first starts are left alone. Row 1 is saved before
// the start and must keep NULL, row 2 is acted on, and row 3 keeps NULL because its class has no
// action.
TEST_F(ActionWorkerTest, TaskActsOnRowsStoredAfterItStartedAndWritesTheirColumn) {
  const std::string db = dir_ / "events.db";
  Result<std::unique_ptr<Reporter>> store = InitDB(db, log_.logger, RealFileSystem());
  ASSERT_TRUE(store.ok()) << store.error().text();
  // The 0 is only a placeholder: Save gets the finding without the ID, and the database numbers
  // the rows itself, from 1 here.
  ASSERT_TRUE(store.value()->Save(AuthRow(0, "before@c.example").finding).status.ok());

  const auto config = std::make_shared<const Config>(
      Actions({.authenticated = ActionKind::kCommand, .command = {"/usr/local/bin/suspend"}}));
  ActionWorkerOptions options;
  options.dbPath = db;
  options.pollInterval = std::chrono::milliseconds(5);
  options.eximCandidates = {exim_path_};
  ActionWorker worker([config] { return config; }, exim_, accounts_, RealFileSystem(), log_.clock,
                      log_.logger, options);
  worker.Start();
  const auto logged = [&](const std::string& m) {
    return Eventually([&] {
      std::vector<std::string> all = log_.Messages();
      return std::find(all.begin(), all.end(), m) != all.end();
    });
  };
  // Must come before the next Save. A row stored before the task has set its starting point could
  // be taken for an old one and not be acted on.
  ASSERT_TRUE(logged("[Actions] Acting on findings stored after row 1\n"));
  ASSERT_TRUE(store.value()->Save(AuthRow(0, "after@c.example").finding).status.ok());
  ASSERT_TRUE(store.value()->Save(ScriptRow(0).finding).status.ok());  // no action for scripts
  ASSERT_TRUE(logged("Action on authenticated after@c.example (row 2): command exit 0\n"));
  // The column is written after the record.
  const testing::Rows expected{{"1", "NULL"}, {"2", "command exit 0"}, {"3", "NULL"}};
  testing::Rows rows;
  EXPECT_TRUE(Eventually([&] {
    Result<testing::Rows> r = testing::QueryRows(db, "SELECT id, action FROM emailreports");
    // A query that fails leaves `rows` as it was and is tried again on the next round, so it does
    // not end the test by itself.
    if (r.ok()) rows = r.value();
    return rows == expected;
  }));
  EXPECT_EQ(rows, expected);
  worker.RequestStop();
  EXPECT_EQ(worker.Counts(), (ActionCounts{.commands = 1}));
}

// The task reads the IDs stored with a held row and freezes those.
TEST_F(ActionWorkerTest, TaskHoldsTheMessagesStoredWithTheRow) {
  // Aa-03 is queued for the same account but not stored with the finding. If it were frozen too,
  // the IDs would not be coming from the row.
  for (const char* id : {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02", "1xdPVP-0000Aa-03"}) {
    exim_.Add({.id = id, .login = "webacct", .uid = 1002, .sender = "a@b", .local = true});
  }
  const std::string db = dir_ / "events.db";
  Result<std::unique_ptr<Reporter>> store = InitDB(db, log_.logger, RealFileSystem());
  ASSERT_TRUE(store.ok()) << store.error().text();
  const auto config = std::make_shared<const Config>(Actions({.localScript = ActionKind::kHold}));
  ActionWorkerOptions options;
  options.dbPath = db;
  options.pollInterval = std::chrono::milliseconds(5);
  options.eximCandidates = {exim_path_};
  ActionWorker worker([config] { return config; }, exim_, accounts_, RealFileSystem(), log_.clock,
                      log_.logger, options);
  worker.Start();
  const testing::Rows expected{{"1", "held 2 messages"}};
  testing::Rows rows;
  // The database is still empty, so the starting point is row 0 and the row saved next, number 1,
  // counts as new.
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> all = log_.Messages();
    return std::find(all.begin(), all.end(), "[Actions] Acting on findings stored after row 0\n") !=
           all.end();
  }));
  ASSERT_TRUE(store.value()->Save(ScriptRow(0).finding).status.ok());
  EXPECT_TRUE(Eventually([&] {
    Result<testing::Rows> r = testing::QueryRows(db, "SELECT id, action FROM emailreports");
    if (r.ok()) rows = r.value();
    return rows == expected;
  }));
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(exim_.FrozenIds(), (std::vector<std::string>{"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02"}));
  worker.RequestStop();
}

// The task's progress lives in the database: a restart acts on the rows stored while it
// was down; a backup moved over the database is followed, its new rows acted on once and
// the rows acted on before never again; a start without actions forgets the progress.
TEST_F(ActionWorkerTest, ProgressSurvivesARestartAndARestoredBackup) {
  const std::string db = dir_ / "events.db";
  Result<std::unique_ptr<Reporter>> opened = InitDB(db, log_.logger, RealFileSystem());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Reporter& store = *opened.value();
  // ASSERT_TRUE returns only from this lambda. A failed save is reported, but the test goes on to
  // the next wait.
  const auto save = [&](const std::string& login) {
    ASSERT_TRUE(store.Save(AuthRow(0, login).finding).status.ok());
  };
  const auto config = std::make_shared<const Config>(
      Actions({.authenticated = ActionKind::kCommand, .command = {"/usr/local/bin/suspend"}}));
  ActionWorkerOptions options;
  options.dbPath = db;
  options.pollInterval = std::chrono::milliseconds(5);
  options.eximCandidates = {exim_path_};
  // Each call stands for a restart of the program: a new worker with no memory of its own, on the
  // same database, log and runner.
  const auto start = [&] {
    auto w = std::make_unique<ActionWorker>([config] { return config; }, exim_, accounts_,
                                            RealFileSystem(), log_.clock, log_.logger, options);
    w->Start();
    return w;
  };
  // Searches the whole log since the test began, not just new records. A text that was already
  // logged would match at once, so each text waited for has to be unique within the test, as the
  // row numbers and logins make them.
  const auto logged = [&](const std::string& m) {
    return Eventually([&] {
      std::vector<std::string> all = log_.Messages();
      return std::find(all.begin(), all.end(), m) != all.end();
    });
  };
  // Which logins the command ran for, in order.
  const auto acted = [&] {
    std::vector<std::string> out;
    for (const ChildRequest& r : exim_.Runs()) {
      if (r.argv[0] == "/usr/local/bin/suspend") {
        out.push_back(nlohmann::json::parse(r.input)["sender"].get<std::string>());
      }
    }
    return out;
  };
  save("u1@c.example");  // 1: before the first start, never acted on
  std::unique_ptr<ActionWorker> worker = start();
  ASSERT_TRUE(logged("[Actions] Acting on findings stored after row 1\n"));
  save("u2@c.example");  // 2
  ASSERT_TRUE(logged("Action on authenticated u2@c.example (row 2): command exit 0\n"));
  // Destroys the worker before the next row is saved, so that u3 arrives while no task is running.
  worker.reset();

  save("u3@c.example");  // 3: stored while the task was down
  const std::string backup = dir_ / "backup.db";
  // The copy includes the saved progress as well as the rows. Row 3 is in it but not yet acted on,
  // which makes it the row that could be repeated after the restore.
  ASSERT_TRUE(testing::BackUpDatabase(db, backup).ok());  // rows 1-3, mark at 2
  worker = start();
  ASSERT_TRUE(logged("[Actions] Acting on findings stored after row 2\n"));
  ASSERT_TRUE(logged("Action on authenticated u3@c.example (row 3): command exit 0\n"));
  save("u4@c.example");  // 4
  ASSERT_TRUE(logged("Action on authenticated u4@c.example (row 4): command exit 0\n"));

  // Replaces the file under the running task and the open store. Both paths are in one temporary
  // directory, so rename can swap them in a single step.
  ASSERT_EQ(::rename(backup.c_str(), db.c_str()), 0);
  // u4 had number 4 in the old file and n1 gets it in the new one. They are different findings and
  // both must be acted on, so the row number alone cannot say what was done already.
  save("n1@c.example");  // 4 again, in the restored file
  save("n2@c.example");  // 5
  ASSERT_TRUE(logged("Action on authenticated n2@c.example (row 5): command exit 0\n"));
  EXPECT_TRUE(logged("[Actions] Event database " + db +
                     " was replaced: acting on findings stored after row 2 of the new file\n"));
  // Row 3 of the backup was acted on before the restore: not again.
  EXPECT_EQ(acted(), (std::vector<std::string>{"u2@c.example", "u3@c.example", "u4@c.example",
                                               "n1@c.example", "n2@c.example"}));
  testing::Rows rows;
  const testing::Rows expected{{"1", "NULL"},
                               {"2", "command exit 0"},
                               {"3", "NULL"},
                               {"4", "command exit 0"},
                               {"5", "command exit 0"}};
  EXPECT_TRUE(Eventually([&] {
    Result<testing::Rows> r = testing::QueryRows(db, "SELECT id, action FROM emailreports");
    if (r.ok()) rows = r.value();
    return rows == expected;
  }));
  // Row 3's column is as the backup has it: the action was written into the old file.
  EXPECT_EQ(rows, expected);
  // The task has to be gone before its progress is forgotten; a running one could act on row 6 or
  // store its progress again.
  worker.reset();

  // A start without actions forgets the progress: rows stored until the next start of
  // the task are not acted on.
  save("n3@c.example");  // 6
  // Without this the next start would go on after row 5 and act on n3. With the progress gone it
  // begins after the newest row, as on a first start.
  ActionWorker::ForgetProgress(db);
  worker = start();
  ASSERT_TRUE(logged("[Actions] Acting on findings stored after row 6\n"));
  worker.reset();
  // Still the five logins from before: the command did not run for n3.
  EXPECT_EQ(acted().size(), 5u);
}

}  // namespace
}  // namespace mw
