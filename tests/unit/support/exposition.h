// Reading a Prometheus text exposition in the tests: its samples by
// "name{labels}", each family's TYPE and HELP, and the order of the families.
// A line that is neither a sample nor a HELP or TYPE comment, a sample or a
// TYPE given twice, a TYPE before its HELP, or a text that does not end in a
// newline fails the calling test.
#pragma once

#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> help;
  std::vector<std::string> order;  // family names in the order of their TYPE lines
};

inline Exposition ParseExposition(const std::string& text) {
  Exposition p;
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
  // Every sample belongs to a family declared before it.
  for (const auto& [key, value] : p.samples) {
    std::string name = key.substr(0, key.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!p.types.count(name) && name.size() > strlen(suffix) &&
          name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0)
        name.resize(name.size() - strlen(suffix));
    EXPECT_TRUE(p.types.count(name)) << key;
  }
  return p;
}

// `ours` (family name to type) and the process figures every registry's
// text ends with.
inline std::map<std::string, std::string> WithProcessFamilies(
    std::map<std::string, std::string> ours) {
  ours.insert({{"process_resident_memory_bytes", "gauge"},
               {"process_virtual_memory_bytes", "gauge"},
               {"process_cpu_seconds_total", "counter"},
               {"process_open_fds", "gauge"},
               {"process_max_fds", "gauge"},
               {"process_threads", "gauge"},
               {"process_start_time_seconds", "gauge"}});
  return ours;
}

// The le labels of a histogram's buckets, +Inf last.
inline const char* const kLe[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
                                  "0.05",   "0.1",   "0.25",   "0.5",   "1",    "2.5",
                                  "5",      "10",    "20",     "30",    "60",   "+Inf"};

// The cumulative count of `family`'s bucket `le`; fails the test (and gives
// -1) when there is no such bucket.
inline double Bucket(const Exposition& p, const std::string& family, const char* le) {
  const std::string key = family + "_bucket{le=\"" + le + "\"}";
  EXPECT_TRUE(p.samples.count(key)) << key;
  return p.samples.count(key) ? p.samples.at(key) : -1;
}

// Every bucket of `family` at zero, and its sum and count.
inline void ExpectEmptyHistogram(const Exposition& p, const std::string& family) {
  for (const char* le : kLe) EXPECT_EQ(Bucket(p, family, le), 0) << family << " " << le;
  EXPECT_EQ(p.samples.at(family + "_sum"), 0) << family;
  EXPECT_EQ(p.samples.at(family + "_count"), 0) << family;
}

}  // namespace testing_support
