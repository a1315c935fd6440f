// The measurements' exposition text: every family, the process figures,
// the histograms, and recording from many threads.
#include "platform/metrics/metrics.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::metrics::Registry;
using namespace std::chrono_literals;

// The samples of an exposition text by "name{labels}", and the TYPE of each
// family; fails the test on a line that is neither a comment nor a sample.
struct Parsed {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> help;
  std::vector<std::string> order;  // family names in the order of their TYPE lines
};

Parsed Parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  static const std::regex kSample(R"(^([a-z_]+(\{[a-z]+="[^"]*"\})?) (\S+)$)");
  static const std::regex kType(R"(^# TYPE ([a-z_]+) (counter|gauge|histogram)$)");
  static const std::regex kHelp(R"(^# HELP ([a-z_]+) (.+)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kType)) {
      EXPECT_FALSE(p.types.count(m[1])) << "TYPE twice: " << line;
      EXPECT_TRUE(p.help.count(m[1])) << "TYPE before HELP: " << line;
      p.types[m[1]] = m[2];
      p.order.push_back(m[1]);
    } else if (std::regex_match(line, m, kHelp)) {
      p.help[m[1]] = m[2];
    } else if (std::regex_match(line, m, kSample)) {
      EXPECT_FALSE(p.samples.count(m[1])) << "sample twice: " << line;
      p.samples[m[1]] = std::stod(m[3]);
    } else {
      ADD_FAILURE() << "not an exposition line: '" << line << "'";
    }
  }
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  return p;
}

const char* const kLe[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
                           "0.05",   "0.1",   "0.25",   "0.5",   "1",    "2.5",
                           "5",      "10",    "20",     "30",    "60",   "+Inf"};

double Bucket(const Parsed& p, const std::string& family, const char* le) {
  const std::string key = family + "_bucket{le=\"" + le + "\"}";
  EXPECT_TRUE(p.samples.count(key)) << key;
  return p.samples.count(key) ? p.samples.at(key) : -1;
}

TEST(MetricsText, EveryFamilyWithItsTypeAndZeroSeriesFromTheStart) {
  Registry r;
  const Parsed p = Parse(r.Text());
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
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_threads", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(p.types, want);
  for (const char* outcome : {"succeeded", "failed"})
    EXPECT_EQ(p.samples.at(std::string("dbstress_writes_total{outcome=\"") + outcome + "\"}"), 0);
  for (const char* kind : {"server_selection", "network", "command", "write", "refused"})
    EXPECT_EQ(p.samples.at(std::string("dbstress_write_failures_total{kind=\"") + kind + "\"}"), 0);
  for (const char* h : {"dbstress_write_duration_seconds", "dbstress_write_call_duration_seconds",
                        "dbstress_connection_wait_seconds", "dbstress_sleep_lateness_seconds"}) {
    for (const char* le : kLe) EXPECT_EQ(Bucket(p, h, le), 0) << h << " " << le;
    EXPECT_EQ(p.samples.at(std::string(h) + "_sum"), 0);
    EXPECT_EQ(p.samples.at(std::string(h) + "_count"), 0);
  }
  // Every sample belongs to a family declared before it.
  for (const auto& [key, value] : p.samples) {
    std::string name = key.substr(0, key.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!p.types.count(name) && name.size() > strlen(suffix) &&
          name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0)
        name.resize(name.size() - strlen(suffix));
    EXPECT_TRUE(p.types.count(name)) << key;
  }
}

TEST(MetricsText, ProcessFiguresAreThisProcess) {
  Registry r;
  const Parsed p = Parse(r.Text());
  EXPECT_GT(p.samples.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(p.samples.at("process_virtual_memory_bytes"),
            p.samples.at("process_resident_memory_bytes"));
  EXPECT_GE(p.samples.at("process_threads"), 1);
  EXPECT_GE(p.samples.at("process_open_fds"), 3);
  EXPECT_GE(p.samples.at("process_max_fds"), p.samples.at("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(p.samples.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(p.samples.at("process_start_time_seconds"), now - 24 * 3600);
  // CPU time spent shows in the counter.
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  const double until = cpu() + 0.3;
  volatile uint64_t spin = 0;
  while (cpu() < until) spin = spin + 1;
  const Parsed later = Parse(r.Text());
  EXPECT_GE(
      later.samples.at("process_cpu_seconds_total") - p.samples.at("process_cpu_seconds_total"),
      0.2);
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithUpperBoundsIncluded) {
  Registry r;
  // Durations right at a bound go into that bound's bucket; one past 60 s
  // only into +Inf.
  const std::chrono::nanoseconds observed[] = {0ns, 500us,  500001ns, 1ms, 3ms,
                                               1s,  1001ms, 60s,      61s, 3600s};
  for (auto d : observed) r.WriteCallBegan(), r.WriteCallEnded(d, d, Error());
  const Parsed p = Parse(r.Text());
  const std::string h = "dbstress_write_duration_seconds";
  const double want[] = {2, 4, 4, 5, 5, 5, 5, 5, 5, 5, 6, 7, 7, 7, 7, 7, 8, 10};
  for (size_t i = 0; i < std::size(kLe); ++i) EXPECT_EQ(Bucket(p, h, kLe[i]), want[i]) << kLe[i];
  EXPECT_EQ(p.samples.at(h + "_count"), 10);
  EXPECT_NEAR(p.samples.at(h + "_sum"),
              0.0005 + 0.000500001 + 0.001 + 0.003 + 1 + 1.001 + 60 + 61 + 3600, 1e-9);
  EXPECT_EQ(p.samples.at("dbstress_writes_total{outcome=\"succeeded\"}"), 10);
  EXPECT_EQ(p.samples.at("dbstress_writes_in_flight"), 0);
  // The other histograms saw none of it.
  EXPECT_EQ(p.samples.at("dbstress_sleep_lateness_seconds_count"), 0);
  EXPECT_EQ(p.samples.at("dbstress_connection_wait_seconds_count"), 0);
}

TEST(MetricsText, FailuresCountByKindAndUnclassifiedOnesAsRefused) {
  Registry r;
  const std::pair<ErrorKind, int> failures[] = {
      {ErrorKind::kServerSelection, 3}, {ErrorKind::kNetwork, 2}, {ErrorKind::kCommand, 1},
      {ErrorKind::kWrite, 4},           {ErrorKind::kRefused, 1}, {ErrorKind::kUnspecified, 2}};
  for (auto [kind, n] : failures)
    for (int i = 0; i < n; ++i) r.WriteCallBegan(), r.WriteCallEnded(2ms, 2ms, Error("x", kind));
  r.WriteCallBegan(), r.WriteCallEnded(2ms, 2ms, Error());
  r.WriteCallBegan();  // still inside its call
  const Parsed p = Parse(r.Text());
  EXPECT_EQ(p.samples.at("dbstress_writes_total{outcome=\"failed\"}"), 13);
  EXPECT_EQ(p.samples.at("dbstress_writes_total{outcome=\"succeeded\"}"), 1);
  EXPECT_EQ(p.samples.at("dbstress_write_failures_total{kind=\"server_selection\"}"), 3);
  EXPECT_EQ(p.samples.at("dbstress_write_failures_total{kind=\"network\"}"), 2);
  EXPECT_EQ(p.samples.at("dbstress_write_failures_total{kind=\"command\"}"), 1);
  EXPECT_EQ(p.samples.at("dbstress_write_failures_total{kind=\"write\"}"), 4);
  EXPECT_EQ(p.samples.at("dbstress_write_failures_total{kind=\"refused\"}"), 3);
  EXPECT_EQ(p.samples.at("dbstress_write_duration_seconds_count"), 14);
  EXPECT_EQ(p.samples.at("dbstress_writes_in_flight"), 1);
}

TEST(MetricsText, GaugesSleepsAndSlotWaits) {
  Registry r;
  r.SetWorkersTarget(8000);
  for (int i = 0; i < 7; ++i) r.WorkerStarted();
  r.SleepEnded(60s, 60s + 3ms);
  r.SleepEnded(60s, 59s);  // cannot be early; counts as on time
  r.SlotWaitBegan(), r.SlotWaitBegan(), r.SlotWaitBegan();
  r.SlotWaitEnded(20ms, true);
  r.SlotWaitEnded(0ns, false);  // no bound: not a connection wait
  size_t threads = 5;
  r.SetPoolThreadsSource([&] { return threads; });
  Parsed p = Parse(r.Text());
  EXPECT_EQ(p.samples.at("dbstress_workers_target"), 8000);
  EXPECT_EQ(p.samples.at("dbstress_workers_started"), 7);
  EXPECT_EQ(p.samples.at("dbstress_sleep_lateness_seconds_count"), 2);
  EXPECT_EQ(Bucket(p, "dbstress_sleep_lateness_seconds", "0.0005"), 1);
  EXPECT_EQ(Bucket(p, "dbstress_sleep_lateness_seconds", "0.005"), 2);
  EXPECT_NEAR(p.samples.at("dbstress_sleep_lateness_seconds_sum"), 0.003, 1e-12);
  EXPECT_EQ(p.samples.at("dbstress_connection_wait_seconds_count"), 1);
  EXPECT_EQ(Bucket(p, "dbstress_connection_wait_seconds", "0.01"), 0);
  EXPECT_EQ(Bucket(p, "dbstress_connection_wait_seconds", "0.025"), 1);
  EXPECT_EQ(p.samples.at("dbstress_writes_waiting"), 1);
  EXPECT_EQ(p.samples.at("dbstress_pool_threads"), 5);
  threads = 9;
  EXPECT_EQ(Parse(r.Text()).samples.at("dbstress_pool_threads"), 9);
  r.SetPoolThreadsSource({});
  EXPECT_EQ(Parse(r.Text()).samples.at("dbstress_pool_threads"), 0);
}

TEST(MetricsText, RecordingFromManyThreadsLosesNothing) {
  Registry r;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        r.WriteCallBegan();
        r.WriteCallEnded(std::chrono::microseconds(i % 3000), std::chrono::microseconds(i % 3000),
                         i % 10 == 0 ? Error("e", ErrorKind::kNetwork) : Error());
        if (t == 0 && i % 1000 == 0) (void)r.Text();  // a scrape meanwhile
      }
    });
  for (auto& t : ts) t.join();
  const Parsed p = Parse(r.Text());
  EXPECT_EQ(p.samples.at("dbstress_write_duration_seconds_count"), kThreads * kEach);
  EXPECT_EQ(Bucket(p, "dbstress_write_duration_seconds", "+Inf"), kThreads * kEach);
  EXPECT_EQ(p.samples.at("dbstress_writes_total{outcome=\"failed\"}"), kThreads * kEach / 10);
  EXPECT_EQ(p.samples.at("dbstress_write_failures_total{kind=\"network\"}"), kThreads * kEach / 10);
  EXPECT_EQ(p.samples.at("dbstress_writes_in_flight"), 0);
}

TEST(MetricsText, TokensEndOnceAndGiveTheirGaugesBack) {
  auto& g = platform::metrics::Global();
  const int64_t waiting = g.Waiting(), flight = g.InFlight();
  const uint64_t ok = g.Writes(true);
  {
    platform::metrics::SlotWait w(true);
    platform::metrics::WriteCall c;
    EXPECT_EQ(g.Waiting(), waiting + 1);
    EXPECT_EQ(g.InFlight(), flight + 1);
    platform::metrics::SlotWait moved(std::move(w));
    moved.End();
    moved.End();
    EXPECT_EQ(g.Waiting(), waiting);
    c.End(Error());
    c.End(Error("again"));
    EXPECT_EQ(g.Writes(true), ok + 1);
    platform::metrics::WriteCall abandoned;  // destroyed without a result
  }
  EXPECT_EQ(g.Waiting(), waiting);
  EXPECT_EQ(g.InFlight(), flight);
  EXPECT_EQ(g.Writes(true), ok + 1);
}

// A write that waited for its slot: the wait is in the write's duration and
// the slot wait's, never in the call's.
TEST(MetricsText, CallDurationExcludesTheSlotWait) {
  auto& g = platform::metrics::Global();
  const uint64_t write_before = g.WriteDuration().SumNanos(),
                 call_before = g.WriteCallDuration().SumNanos();
  const uint64_t wait_before = g.ConnectionWait().SumNanos();
  const auto began = platform::metrics::Clock::now();
  {
    platform::metrics::SlotWait wait(true);
    std::this_thread::sleep_for(300ms);
    wait.End();
    platform::metrics::WriteCall call(began);
    std::this_thread::sleep_for(20ms);
    call.End(Error());
  }
  const double write_s = (g.WriteDuration().SumNanos() - write_before) / 1e9;
  const double call_s = (g.WriteCallDuration().SumNanos() - call_before) / 1e9;
  const double wait_s = (g.ConnectionWait().SumNanos() - wait_before) / 1e9;
  EXPECT_GE(wait_s, 0.3);
  EXPECT_GE(call_s, 0.02);
  EXPECT_LT(call_s, 0.3) << "the call's duration holds the slot wait";
  EXPECT_GE(write_s, wait_s + call_s - 0.001);
}

}  // namespace
