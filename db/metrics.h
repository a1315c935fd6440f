// The metrics endpoint of the stress run, as the configuration asks for it.
//
// "metrics_cfg" in db.json turns it on: its settings record lives in the
// configuration root (dbConf->MetricsCfg, null when the file has none) and
// is read only by ServeMetrics, on the start-up path.
#pragma once

#include <string>

namespace db {

// The "metrics_cfg" record.
struct MetricsConf {
  std::string ListenAddr;  // "listen_addr": host:port of the endpoint
};

// Starts the endpoint that dbConf->MetricsCfg asks for, once Init has
// succeeded and before any worker starts. Without the record it does
// nothing and returns true. Logs the reason before returning false (the
// address does not parse or cannot be bound). The endpoint then serves for
// the rest of the process.
bool ServeMetrics();

}  // namespace db
