/*
 * Starts the metrics endpoint when the configuration holds a metrics record, serving the global
 * registry's text on each scrape. The started server is released rather than destroyed, so it
 * keeps serving after this returns.
 */
#include "db/metrics.h"

#include <memory>

#include "db/dboperator.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/metrics_server.h"

namespace db {

bool ServeMetrics() {
  const MetricsConf* conf = dbConf->MetricsCfg;
  if (conf == nullptr) return true;
  platform::Result<std::unique_ptr<platform::metrics::Server>> server =
      platform::metrics::Server::Start(conf->ListenAddr, [] { return platform::metrics::Global().Text(); });
  if (!server.ok()) {
    platform::Log("[Metrics] listen fail: metrics_cfg.listen_addr \"" + conf->ListenAddr + "\":", server.error());
    return false;
  }
  // Takes the address up to its last colon; with no colon, rfind gives npos and the whole address
  // is kept. The logged port comes from the started server, not from the configured text.
  const std::string host = conf->ListenAddr.substr(0, conf->ListenAddr.rfind(':'));
  platform::Log("[Metrics] listening on " + host + ":" + std::to_string((*server)->port()) + ", GET /metrics");
  server->release();  // serves until the process ends
  return true;
}

}  // namespace db
