// The registry's exposition text: each kind of family, the process figures,
// the histograms, a gauge fed by a function, and recording from many
// threads while scrapes go on.
#include "platform/metrics/metrics.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/support/exposition.h"

namespace {

using platform::metrics::Registry;
using testing_support::Bucket;
using testing_support::kLe;
using testing_support::ParseExposition;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};

// Families come out in the order they were registered, followed by the process families, which
// WithProcessFamilies adds to the expected type map; only the first four names in p.order are
// compared, because the process ones follow in an order this test does not fix.
TEST(MetricsText, FamiliesInRegistrationOrderThenTheProcessOnesEachFromZero) {
  Registry r;
  r.AddGauge("t_gauge", "A gauge.");
  r.AddCounters("t_total", "Counters by colour.", "colour", kColours);
  r.AddHistogram("t_seconds", "A histogram.");
  r.AddGaugeFunction("t_function", "A gauge read from a function.");
  const auto p = ParseExposition(r.Text());
  const std::vector<std::string> ours = {"t_gauge", "t_total", "t_seconds", "t_function"};
  ASSERT_GE(p.order.size(), ours.size());
  EXPECT_EQ(std::vector<std::string>(p.order.begin(), p.order.begin() + 4), ours);
  EXPECT_EQ(p.types, testing_support::WithProcessFamilies({{"t_gauge", "gauge"},
                                                           {"t_total", "counter"},
                                                           {"t_seconds", "histogram"},
                                                           {"t_function", "gauge"}}));
  EXPECT_EQ(p.help.at("t_total"), "Counters by colour.");
  EXPECT_EQ(p.help.at("t_function"), "A gauge read from a function.");
  // A gauge function with no feed reads 0, the same as a gauge that was never set.
  EXPECT_EQ(p.samples.at("t_gauge"), 0);
  EXPECT_EQ(p.samples.at("t_function"), 0);
  for (std::string_view c : kColours)
    EXPECT_EQ(p.samples.at("t_total{colour=\"" + std::string(c) + "\"}"), 0);
  testing_support::ExpectEmptyHistogram(p, "t_seconds");
}

TEST(MetricsText, SeriesShowWhatWasRecorded) {
  Registry r;
  auto& gauge = r.AddGauge("t_gauge", "A gauge.");
  auto counters = r.AddCounters("t_total", "Counters by colour.", "colour", kColours);
  gauge.Set(8000);
  // Add works on top of Set: 8000 then -3 gives 7997.
  gauge.Add(-3);
  // Add with no argument counts one. Counters are indexed in kColours order, so [1] is green and
  // [2] is blue, while red stays at 0.
  counters[1].Add();
  counters[2].Add(5);
  const auto p = ParseExposition(r.Text());
  EXPECT_THAT(p.samples, testing::IsSupersetOf({testing::Pair("t_gauge", 7997),
                                                testing::Pair("t_total{colour=\"red\"}", 0),
                                                testing::Pair("t_total{colour=\"green\"}", 1),
                                                testing::Pair("t_total{colour=\"blue\"}", 5)}));
}

TEST(MetricsText, ProcessFiguresAreThisProcess) {
  Registry r;
  const auto p = ParseExposition(r.Text());
  // The checks are loose floors and orderings, because the actual figures depend on the machine.
  EXPECT_GT(p.samples.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(p.samples.at("process_virtual_memory_bytes"),
            p.samples.at("process_resident_memory_bytes"));
  EXPECT_GE(p.samples.at("process_threads"), 1);
  EXPECT_GE(p.samples.at("process_open_fds"), 3);
  EXPECT_GE(p.samples.at("process_max_fds"), p.samples.at("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time must fall within the last day and not after now; the extra second allows for
  // rounding between the two clocks.
  EXPECT_LE(p.samples.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(p.samples.at("process_start_time_seconds"), now - 24 * 3600);
  // CPU time spent shows in the counter.
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // This spins until 0.3 s of process CPU time has passed. The volatile counter keeps the loop
  // from being optimised away, and expecting only 0.2 s leaves a margin.
  const double until = cpu() + 0.3;
  volatile uint64_t spin = 0;
  while (cpu() < until) spin = spin + 1;
  const auto later = ParseExposition(r.Text());
  EXPECT_GE(
      later.samples.at("process_cpu_seconds_total") - p.samples.at("process_cpu_seconds_total"),
      0.2);
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithUpperBoundsIncluded) {
  Registry r;
  auto& h = r.AddHistogram("t_seconds", "A histogram.");
  auto& other = r.AddHistogram("t_other_seconds", "Another.");
  // Durations right at a bound go into that bound's bucket; one past 60 s
  // only into +Inf.
  const std::chrono::nanoseconds observed[] = {0ns, 500us,  500001ns, 1ms, 3ms,
                                               1s,  1001ms, 60s,      61s, 3600s};
  for (auto d : observed) h.Observe(d);
  const auto p = ParseExposition(r.Text());
  // Each entry is the cumulative count up to kLe[i]. The first bucket holds 0 and 500us; 500001ns,
  // just past that bound, is counted only from the next bucket on. The last entry, 10, counts
  // every observation, including 61s and 3600s.
  const double want[] = {2, 4, 4, 5, 5, 5, 5, 5, 5, 5, 6, 7, 7, 7, 7, 7, 8, 10};
  for (size_t i = 0; i < std::size(kLe); ++i)
    EXPECT_EQ(Bucket(p, "t_seconds", kLe[i]), want[i]) << kLe[i];
  EXPECT_EQ(p.samples.at("t_seconds_count"), 10);
  // The sum is in seconds, and 0 adds nothing to it. The 1e-9 tolerance still catches the 1 ns
  // that 500001ns adds beyond 500us.
  EXPECT_NEAR(p.samples.at("t_seconds_sum"),
              0.0005 + 0.000500001 + 0.001 + 0.003 + 1 + 1.001 + 60 + 61 + 3600, 1e-9);
  // The other histogram saw none of it.
  testing_support::ExpectEmptyHistogram(p, "t_other_seconds");
  // This reads the second histogram's own sum directly, not through the text.
  EXPECT_EQ(other.SumNanos(), 0u);
}

TEST(MetricsText, GaugeFunctionShowsItsFeedWhileTheFeedLives) {
  Registry r;
  auto& g = r.AddGaugeFunction("t_function", "A gauge read from a function.");
  int64_t threads = 5;
  {
    // The lambda captures threads by reference, so each Text call reads its current value. Once
    // the feed object has ended, the gauge reads 0 again.
    auto feed = g.FeedFrom([&] { return threads; });
    EXPECT_EQ(ParseExposition(r.Text()).samples.at("t_function"), 5);
    threads = 9;  // read again at each rendering
    EXPECT_EQ(ParseExposition(r.Text()).samples.at("t_function"), 9);
    const auto moved = std::move(feed);  // the moved-from feed clears nothing
    // Reading through Value still gives 9 after the move, so the feed stayed attached; it is
    // cleared only when `moved` goes out of scope.
    EXPECT_EQ(g.Value(), 9);
  }
  EXPECT_EQ(ParseExposition(r.Text()).samples.at("t_function"), 0);
}

TEST(MetricsText, RecordingFromManyThreadsLosesNothing) {
  Registry r;
  auto counters = r.AddCounters("t_total", "Counters by colour.", "colour", kColours);
  auto& h = r.AddHistogram("t_seconds", "A histogram.");
  auto& gauge = r.AddGauge("t_gauge", "A gauge.");
  // There are 8 × 20000 = 160000 observations in all. Each i with i % 10 == 0 counts green, giving
  // 16000, and every other i counts red, giving 144000.
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each iteration adds 1 to the gauge and later takes it away, so the gauge ends at 0 only
        // if no update is lost.
        gauge.Add(1);
        h.Observe(std::chrono::microseconds(i % 3000));
        counters[i % 10 == 0 ? 1 : 0].Add();
        gauge.Add(-1);
        // Thread 0 renders the text 20 times while the updates go on, so scrapes race with
        // recording.
        if (t == 0 && i % 1000 == 0) (void)r.Text();  // a scrape meanwhile
      }
    });
  // A registration meanwhile, too.
  r.AddGauge("t_late", "Registered while recording goes on.");
  for (auto& t : ts) t.join();
  const auto p = ParseExposition(r.Text());
  EXPECT_EQ(p.samples.at("t_seconds_count"), kThreads * kEach);
  // Every observation, at most 2999us, falls under +Inf, so that bucket must equal the full count.
  EXPECT_EQ(Bucket(p, "t_seconds", "+Inf"), kThreads * kEach);
  EXPECT_THAT(p.samples, testing::IsSupersetOf(
                             {testing::Pair("t_total{colour=\"green\"}", kThreads * kEach / 10),
                              testing::Pair("t_total{colour=\"red\"}", kThreads * kEach / 10 * 9),
                              testing::Pair("t_gauge", 0), testing::Pair("t_late", 0)}));
}

}  // namespace
