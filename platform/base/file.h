// Reading a whole file into memory: the configuration file and the small
// /proc files alike. Blocking system calls on the calling thread; any thread.
// The caller owns the text returned.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace platform {

// The whole file at `path`. A regular file's text is read into one buffer of
// its size; a /proc file, whose size reads as 0, grows as it is read. The
// error names the operation, the path and the system's reason
// ("open PATH: No such file or directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
