// Decoding the configuration file into the configuration root.
//
// The text must be one strict JSON text; members then map onto the records
// by key (exact, else ignoring case), unknown keys are skipped, repeated keys
// apply in file order, null leaves a field alone (and drops the settings
// record for "mongo_db_cfg"). No field is set when the syntax is wrong; on a
// kind mismatch the first one in file order is reported. CheckConfigText
// then refuses what no name or path can hold.
#pragma once

#include <string_view>

#include "db/dboperator.h"
#include "platform/base/error.h"

namespace db {

platform::Error DecodeConfig(std::string_view text, DBOperatorConf* root);

// Checks the decoded settings that become names, paths or credentials (every
// text setting): none may hold a NUL character, which the system calls and
// the MongoDB client, taking C strings, would cut the text at. The error
// names the first such key (its path from the root, in declaration order)
// and never shows the value.
platform::Error CheckConfigText(const DBOperatorConf& root);

}  // namespace db
