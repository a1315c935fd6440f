// A connection string fit for a log line: its password masked. Pure
// functions on text: no I/O, no libmongoc; safe from any thread. Defined
// with the adapter's reading of connection-string text
// (platform/mongo/internal/uri.cpp), which masks every other form of a
// password the same way.
#pragma once

#include <string>
#include <string_view>

namespace platform::mongo {

// What a log line shows in place of a password.
inline constexpr std::string_view kPasswordMask = "******";

// The connection string with the password of its user information, if it
// has one, replaced by kPasswordMask. An empty password stays empty.
std::string RedactUri(std::string_view uri);

}  // namespace platform::mongo
