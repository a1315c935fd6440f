// Starting the record of acknowledged writes, as the configuration asks for
// it: part of the harness's start-up, called on the start-up thread once
// db::Init has succeeded and before any worker starts.
#pragma once

#include <cstdint>

// Makes the record that db::dbConf->acks_cfg names, with `slots` slots (one
// per worker), and hands it to the database layer (db::dbOper->acks), which
// fills it from then on; the record lives until the process ends. Without
// the configuration record it does nothing and returns true. Logs the reason
// before returning false (no path, a file that exists and is not empty, a
// symbolic link, a path that cannot be created).
bool RecordAcks(uint32_t slots);
