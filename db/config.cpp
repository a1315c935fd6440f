// Placeholder until the decoder lands.
#include "db/config.h"
namespace db {
platform::Error DecodeConfig(std::string_view, DBOperatorConf*) { return platform::Error("decoder not built yet"); }
}  // namespace db
