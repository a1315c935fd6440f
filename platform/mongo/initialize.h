// libmongoc's start, once per process: its log handler silenced (standard
// error carries only the system's own lines) and the name of its counters'
// shared memory released, so that a process that ends by a signal leaves
// nothing in /dev/shm. Client::Create calls it; so does whatever drives
// libmongoc before a client exists.
#pragma once

namespace platform::mongo {

// Initialises libmongoc once per process. Safe to call more than once and
// from any thread.
void Initialize();

}  // namespace platform::mongo
