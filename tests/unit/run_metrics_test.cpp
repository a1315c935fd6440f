// The stress run's measurements, and the whole set of families the process
// serves: the run's, the record writes', the process figures.
#include "run_metrics.h"

#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/mongodb/write_metrics.h"
#include "tests/unit/support/exposition.h"

namespace {

using platform::metrics::Registry;
using testing_support::Bucket;
using testing_support::ParseExposition;
using namespace std::chrono_literals;

// Both metric owners share one registry and nothing is recorded, so every family must already be
// in the text with its type. Comparing the whole type map means an extra family fails the test as
// much as a missing one.
TEST(RunMetrics, TheProcessServesEveryFamilyWithItsTypeFromTheStart) {
  Registry r;
  const mongodb::WriteMetrics writes(r);
  const RunMetrics run(r);
  const auto p = ParseExposition(r.Text());
  const std::map<std::string, std::string> want = {
      {"dbstress_workers_started", "gauge"},
      {"dbstress_workers_target", "gauge"},
      {"dbstress_writes_total", "counter"},
      {"dbstress_write_failures_total", "counter"},
      {"dbstress_write_duration_seconds", "histogram"},
      {"dbstress_write_call_duration_seconds", "histogram"},
      {"dbstress_connection_wait_seconds", "histogram"},
      {"dbstress_writes_waiting", "gauge"},
      {"dbstress_writes_in_flight", "gauge"},
      {"dbstress_sleep_lateness_seconds", "histogram"},
      {"dbstress_pool_threads", "gauge"},
  };
  EXPECT_EQ(p.types, testing_support::WithProcessFamilies(want));
  // IsSupersetOf checks only these three gauges among all the samples, and each must start at
  // zero. The empty histogram is checked bucket by bucket below.
  EXPECT_THAT(p.samples, testing::IsSupersetOf({testing::Pair("dbstress_workers_started", 0),
                                                testing::Pair("dbstress_workers_target", 0),
                                                testing::Pair("dbstress_pool_threads", 0)}));
  testing_support::ExpectEmptyHistogram(p, "dbstress_sleep_lateness_seconds");
}

TEST(RunMetrics, SleepsCountTheirLatenessAndNeverAnEarlyEnd) {
  Registry r;
  RunMetrics run(r);
  run.SleepEnded(60s, 60s + 3ms);
  // The sleep ended one second before it was due. That counts as zero lateness, not a negative
  // value, so it still falls in the lowest bucket.
  run.SleepEnded(60s, 59s);  // cannot be early; counts as on time
  run.workers_target.Set(8000);
  for (int i = 0; i < 7; ++i) run.workers_started.Add(1);
  const auto feed = run.pool_threads.FeedFrom([] { return int64_t{5}; });
  const auto p = ParseExposition(r.Text());
  EXPECT_THAT(p.samples,
              testing::IsSupersetOf({testing::Pair("dbstress_workers_target", 8000),
                                     testing::Pair("dbstress_workers_started", 7),
                                     testing::Pair("dbstress_pool_threads", 5),
                                     testing::Pair("dbstress_sleep_lateness_seconds_count", 2)}));
  // Buckets are cumulative. The on-time sleep (0 s) is counted from the 0.0005 bucket on, and the
  // 3 ms one only from the 0.005 bucket. So the counts are 1 then 2, and the sum is just the 0.003
  // s of the late sleep.
  EXPECT_EQ(Bucket(p, "dbstress_sleep_lateness_seconds", "0.0005"), 1);
  EXPECT_EQ(Bucket(p, "dbstress_sleep_lateness_seconds", "0.005"), 2);
  EXPECT_NEAR(p.samples.at("dbstress_sleep_lateness_seconds_sum"), 0.003, 1e-12);
}

}  // namespace
