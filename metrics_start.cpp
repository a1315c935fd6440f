#include "metrics_start.h"

#include <memory>

#include "db/dboperator.h"
#include "platform/base/log.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/metrics_server.h"
#include "run_metrics.h"

bool ServeMetrics() {
  const db::MetricsConf* conf = db::dbConf->metrics_cfg;
  if (conf == nullptr) return true;
  // The run's measurements exist, at zero, from the first scrape (the
  // database layer's were made with its driver).
  ProcessRunMetrics();
  platform::Result<std::unique_ptr<platform::metrics::Server>> server =
      platform::metrics::Server::Start(conf->listen_addr,
                                       [] { return platform::metrics::Global().Text(); });
  if (!server.Ok()) {
    platform::Log("[Metrics] listen fail: metrics_cfg.listen_addr \"" + conf->listen_addr + "\":",
                  server.Error());
    return false;
  }
  const std::string host = conf->listen_addr.substr(0, conf->listen_addr.rfind(':'));
  platform::Log("[Metrics] listening on " + host + ":" + std::to_string((*server)->Port()) +
                ", GET /metrics");
  static_cast<void>(server->release());  // serves until the process ends
  return true;
}
