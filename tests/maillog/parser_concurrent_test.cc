// The log-monitor task and the housekeeping task at the same time: ProcessLine with
// the real rate rules on one thread, both cleanups on another. Run under
// ThreadSanitizer in CI (the name holds "Concurrent").
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "maillog/line_parser.h"
#include "support/exim_log_gen.h"
#include "support/real_rules.h"

namespace mw {
namespace {

// Passes arrivals on to the rules and counts them.
class CountingHandler final : public ArrivalHandler {
 public:
  explicit CountingHandler(ArrivalHandler& next) : next_(next) {}
  void CheckThresholds(EmailTransaction& record) override {
    ++arrivals;
    next_.CheckThresholds(record);
  }
  std::atomic<int> arrivals{0};

 private:
  ArrivalHandler& next_;
};

TEST(ParserRulesConcurrentTest, ProcessLineAndBothCleanupsFromSeparateThreads) {
  testing::RealRules real;
  SenderRules& rules = real.rules;
  CountingHandler counting(rules);
  LineParser parser(real.log.clock, counting, real.log.logger);

  const std::vector<std::string> lines = testing::EximLogGenerator(3).Lines(20000);
  int expected_arrivals = 0;
  for (const std::string& l : lines) {
    // Generated arrivals are the lines with " <= " after their ID, and no "cwd=".
    if (l.find(" <= ") != std::string::npos && l.find("cwd=") == std::string::npos) {
      ++expected_arrivals;
    }
  }

  std::atomic<bool> done{false};
  std::thread housekeeping([&] {
    while (!done.load()) {
      rules.CleanupSenderStore();
      parser.CleanupStuckTransactions(std::chrono::seconds(2));
      (void)parser.TransactionCount();
      std::this_thread::yield();
    }
  });
  std::thread monitor([&] {
    for (const std::string& l : lines) {
      parser.ProcessLine(l);
      real.log.clock.Advance(std::chrono::milliseconds(5));
    }
    parser.EndOfRead();
    done.store(true);
  });
  monitor.join();
  housekeeping.join();

  EXPECT_EQ(counting.arrivals.load(), expected_arrivals);
  EXPECT_GT(real.findings.size(), 0u);  // heavy senders crossed thresholds meanwhile

  // Everything ages out once the traffic stops.
  real.log.clock.Advance(std::chrono::hours(2));
  rules.CleanupSenderStore();
  parser.CleanupStuckTransactions(std::chrono::minutes(30));
  EXPECT_EQ(rules.SenderCount(), 0u);
  EXPECT_EQ(parser.TransactionCount(), 0u);
}

}  // namespace
}  // namespace mw
