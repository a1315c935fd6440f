// Process settings for a long unattended run.
#pragma once

#include "platform/base/error.h"

namespace platform {

// Ignores SIGPIPE, so that a write to a connection the peer has closed fails
// with EPIPE instead of ending the process. Stop signals keep their default
// action.
void IgnoreBrokenPipes();

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit; an
// unlimited hard limit means the kernel's ceiling (fs.nr_open).
Error RaiseOpenFileLimit();

// Both of the above; logs a failure to raise the limit and carries on.
void PrepareLongRun();

}  // namespace platform
