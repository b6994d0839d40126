#include <cstdlib>

#include "protocol/pipe_server.h"

namespace halcy {

// Kept apart from the server so that clients can link it without the core's
// request routes.
std::string DefaultPipeEndpoint() {
  const char* overridden = std::getenv("HALCY_PIPE");
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return R"(\\.\PIPE\halcy_pipe)";
}

}  // namespace halcy
