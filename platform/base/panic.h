// Termination with a message.
//
// Panic writes "panic: " and the message, a blank line and a trace of the
// calling task's call stack to standard error, then ends the process with
// exit status 2 at once: no destructors, no atexit handlers, no flushing.
#pragma once

#include <string>
#include <string_view>

namespace platform {

[[noreturn]] void Panic(std::string_view message);

// The text Panic writes for `message`, trace included (for tests).
std::string PanicText(std::string_view message, int skip_frames = 0);

}  // namespace platform
