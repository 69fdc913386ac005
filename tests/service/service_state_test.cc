/*
 * Checks that a ServiceState survives encoding and decoding, and that StatePublisher writes its
 * file only when the state has changed. The publisher fetches the state through a callback at each
 * PublishOnce, so the test edits one local variable between calls and watches the return value,
 * the file and the log.
 */
#include "service/service_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

TEST(ServiceStateTest, RoundTripAndPublishOnlyChanges) {
  testing::TempDir tmp("mw-state");
  testing::CapturedLog log;
  ServiceState state{.pid = 42,
                     .started = "2026-12-15 03:21:00",
                     .logPath = "/var/log/exim_mainlog",
                     .offset = 1000,
                     .senders = 3,
                     .messages = 7,
                     .lastFinding = "2026-12-15 03:22:00",
                     .findings = 2,
                     .hourlyThreshold = 50,
                     .minuteThreshold = 10,
                     .packetMonitor = true,
                     .capturing = {"eth0", "eth1"}};
  EXPECT_EQ(DecodeServiceState(EncodeServiceState(state)).value(), state);
  // Valid JSON, but an array where an object is needed, so decoding must fail.
  EXPECT_FALSE(DecodeServiceState("[1]").ok());

  const std::string path = tmp.path() + "/state.json";
  // The callback captures state by reference, which is how the later change of offset reaches the
  // publisher.
  StatePublisher publisher(
      log.clock, log.logger, [&] { return state; }, path);
  EXPECT_TRUE(publisher.PublishOnce());
  EXPECT_FALSE(publisher.PublishOnce());  // unchanged: not written again
  state.offset = 2000;
  EXPECT_TRUE(publisher.PublishOnce());
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(DecodeServiceState(ss.str()).value().offset, 2000);
  EXPECT_TRUE(log.Messages().empty());

  // A directory that cannot take the file: one record, however often it fails.
  StatePublisher lost(
      log.clock, log.logger, [&] { return state; }, tmp.path() + "/no/state.json");
  EXPECT_FALSE(lost.PublishOnce());
  // Gives the second attempt new content, so its false result comes from the failed write and not
  // from an unchanged state.
  state.offset = 3000;
  EXPECT_FALSE(lost.PublishOnce());
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_TRUE(log.Messages()[0].starts_with("Cannot publish the service state: open "));
}

}  // namespace
}  // namespace mw
