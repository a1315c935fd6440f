#include "platform/mongo/internal/saslprep.h"

#include <stringprep.h>

#include <cstdlib>
#include <string>

namespace platform {

Result<std::string> SaslPrep(std::string_view password) {
  // libidn takes NUL-terminated text; U+0000 is a prohibited control
  // character anyway, so an embedded NUL is refused here rather than cut off.
  if (password.find('\0') != std::string_view::npos)
    return Error(stringprep_strerror(STRINGPREP_CONTAINS_PROHIBITED));
  std::string in(password);
  char* prepared = nullptr;
  int rc = stringprep_profile(in.c_str(), &prepared, "SASLprep", Stringprep_profile_flags(0));
  if (rc != STRINGPREP_OK) {
    std::free(prepared);
    return Error(stringprep_strerror(static_cast<Stringprep_rc>(rc)));
  }
  std::string out(prepared);
  std::free(prepared);
  return out;
}

}  // namespace platform
