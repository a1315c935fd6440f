// Pieces of Prometheus' text exposition format (0.0.4) that the metrics
// registry and the process figures both write. Pure functions on a string
// the caller owns; any thread.
#pragma once

#ifndef DBSTRESS_METRICS_INTERNAL
#error "platform/metrics/internal/exposition.h is internal to platform/metrics; outside it use platform/metrics/metrics.h or metrics_server.h"
#endif

#include <string>
#include <string_view>

namespace platform::metrics {

// A family's "# HELP" and "# TYPE" lines.
inline void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                               std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace platform::metrics
