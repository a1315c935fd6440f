// Starting the metrics endpoint of the stress run, as the configuration asks
// for it: part of the harness's start-up, called on the start-up thread
// once db::Init has succeeded and before any worker starts.
#pragma once

// Starts the endpoint that db::dbConf->metrics_cfg asks for. Without the
// record it does nothing and returns true. Logs the reason before returning
// false (the address does not parse or cannot be bound). The endpoint then
// serves for the rest of the process.
bool ServeMetrics();
