// The writer of Prometheus' text exposition format (0.0.4): family headers,
// samples and their numbers, for the registry's families and the process
// figures alike. Pure functions that append to a string the caller owns;
// any thread.
#pragma once

#ifndef DBSTRESS_METRICS_INTERNAL
#error \
    "platform/metrics/internal/exposition.h is internal to platform/metrics; outside it use platform/metrics/metrics.h or metrics_server.h"
#endif

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::metrics {

// A family's "# HELP" and "# TYPE" lines.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);

// A sample value: the shortest text that reads back as the same number.
void AppendNumber(std::string& out, double v);
void AppendNumber(std::string& out, uint64_t v);
void AppendNumber(std::string& out, int64_t v);

// One sample line: `name`, its label set as written ("{kind=\"x\"}", or
// empty), and its value.
template <class T>
void AppendSample(std::string& out, std::string_view name, std::string_view labels, T value) {
  out += name;
  out += labels;
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

// A family of one unlabelled sample: its header and its value.
template <class T>
void AppendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, T value) {
  AppendFamilyHeader(out, name, type, help);
  AppendSample(out, name, "", value);
}

}  // namespace platform::metrics
