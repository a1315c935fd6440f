// The record writes' measurements: their families, the failures by kind,
// the two tokens a write records through, and which wait goes where.
#include "db/mongodb/write_metrics.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mongo/error_kind.h"
#include "tests/unit/support/exposition.h"

namespace {

using mongodb::SlotWait;
using mongodb::WriteCall;
using mongodb::WriteMetrics;
using platform::Error;
using platform::metrics::Clock;
using platform::metrics::Registry;
using platform::mongo::ErrorKind;
using platform::mongo::MakeError;
using testing_support::Bucket;
using testing_support::ParseExposition;
using namespace std::chrono_literals;

// (Their types: tests/unit/run_metrics_test.cpp, with every family the
// process serves.)
TEST(WriteMetrics, EverySeriesExistsAtZeroFromTheStart) {
  Registry r;
  const WriteMetrics m(r);
  const auto p = ParseExposition(r.Text());
  for (const char* outcome : {"succeeded", "failed"})
    EXPECT_EQ(p.samples.at(std::string("dbstress_writes_total{outcome=\"") + outcome + "\"}"), 0);
  for (const char* kind : {"server_selection", "network", "command", "write", "refused"})
    EXPECT_EQ(p.samples.at(std::string("dbstress_write_failures_total{kind=\"") + kind + "\"}"), 0);
  for (const char* h : {"dbstress_write_duration_seconds", "dbstress_write_call_duration_seconds",
                        "dbstress_connection_wait_seconds"})
    testing_support::ExpectEmptyHistogram(p, h);
  EXPECT_EQ(p.samples.at("dbstress_writes_waiting"), 0);
  EXPECT_EQ(p.samples.at("dbstress_writes_in_flight"), 0);
}

TEST(WriteMetrics, FailuresCountByKindAndUnclassifiedOnesAsRefused) {
  Registry r;
  WriteMetrics m(r);
  const std::pair<Error, int> failures[] = {
      {MakeError("x", ErrorKind::kServerSelection), 3}, {MakeError("x", ErrorKind::kNetwork), 2},
      {MakeError("x", ErrorKind::kCommand), 1},         {MakeError("x", ErrorKind::kWrite), 4},
      {MakeError("x", ErrorKind::kRefused), 1},         {Error("no kind"), 2},
      {Error("a kind no adapter made", 200), 1},
  };
  for (const auto& [err, n] : failures)
    for (int i = 0; i < n; ++i) WriteCall(Clock::now(), m).End(err);
  WriteCall(Clock::now(), m).End(Error());
  const WriteCall open(Clock::now(), m);  // still inside its call
  const auto p = ParseExposition(r.Text());
  EXPECT_THAT(p.samples,
              testing::IsSupersetOf(
                  {testing::Pair("dbstress_writes_total{outcome=\"failed\"}", 14),
                   testing::Pair("dbstress_writes_total{outcome=\"succeeded\"}", 1),
                   testing::Pair("dbstress_write_failures_total{kind=\"server_selection\"}", 3),
                   testing::Pair("dbstress_write_failures_total{kind=\"network\"}", 2),
                   testing::Pair("dbstress_write_failures_total{kind=\"command\"}", 1),
                   testing::Pair("dbstress_write_failures_total{kind=\"write\"}", 4),
                   testing::Pair("dbstress_write_failures_total{kind=\"refused\"}", 4),
                   testing::Pair("dbstress_write_duration_seconds_count", 15),
                   testing::Pair("dbstress_write_call_duration_seconds_count", 15),
                   testing::Pair("dbstress_writes_in_flight", 1)}));
}

TEST(WriteMetrics, TokensEndOnceAndGiveTheirGaugesBack) {
  Registry r;
  WriteMetrics m(r);
  {
    SlotWait w(true, m);
    WriteCall c(Clock::now(), m);
    EXPECT_EQ(m.waiting.Value(), 1);
    EXPECT_EQ(m.in_flight.Value(), 1);
    SlotWait moved(std::move(w));
    moved.End();
    moved.End();
    EXPECT_EQ(m.waiting.Value(), 0);
    c.End(Error());
    c.End(Error("again"));
    EXPECT_EQ(m.writes[0].Value(), 1u);
    EXPECT_EQ(m.in_flight.Value(), 0);
    const WriteCall abandoned(Clock::now(), m);  // destroyed without a result
    EXPECT_EQ(m.in_flight.Value(), 1);
  }
  EXPECT_EQ(m.waiting.Value(), 0);
  EXPECT_EQ(m.in_flight.Value(), 0);
  EXPECT_EQ(m.writes[0].Value(), 1u);
  EXPECT_EQ(m.writes[1].Value(), 0u);
}

// Only the wait for a slot of a bounded pool is a connection wait.
TEST(WriteMetrics, SlotWaitsOfABoundedPoolAloneAreConnectionWaits) {
  Registry r;
  WriteMetrics m(r);
  SlotWait(true, m).End();
  SlotWait(false, m).End();
  { const SlotWait ended_by_its_end(true, m); }
  const SlotWait still(false, m);
  const auto p = ParseExposition(r.Text());
  EXPECT_EQ(p.samples.at("dbstress_connection_wait_seconds_count"), 2);
  EXPECT_EQ(p.samples.at("dbstress_writes_waiting"), 1);
}

// A write that waited for its slot: the wait is in the write's duration and
// the slot wait's, never in the call's.
TEST(WriteMetrics, CallDurationExcludesTheSlotWait) {
  Registry r;
  WriteMetrics m(r);
  const auto began = Clock::now();
  {
    SlotWait wait(true, m);
    std::this_thread::sleep_for(300ms);
    wait.End();
    WriteCall call(began, m);
    std::this_thread::sleep_for(20ms);
    call.End(Error());
  }
  const auto seconds = [](uint64_t ns) { return static_cast<double>(ns) / 1e9; };
  const double write_s = seconds(m.write_duration.SumNanos());
  const double call_s = seconds(m.write_call_duration.SumNanos());
  const double wait_s = seconds(m.connection_wait.SumNanos());
  EXPECT_GE(wait_s, 0.3);
  EXPECT_GE(call_s, 0.02);
  EXPECT_LT(call_s, 0.3) << "the call's duration holds the slot wait";
  EXPECT_GE(write_s, wait_s + call_s - 0.001);
  const auto p = ParseExposition(r.Text());
  EXPECT_EQ(Bucket(p, "dbstress_connection_wait_seconds", "0.25"), 0);
  EXPECT_EQ(Bucket(p, "dbstress_connection_wait_seconds", "0.5"), 1);
}

}  // namespace
