#include "platform/runtime/threads.h"

#include <system_error>
#include <utility>

namespace platform {

Result<std::thread> StartSystemThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  }
}

}  // namespace platform
