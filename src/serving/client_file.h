#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "wire/pipe_message.h"

namespace halcy {

// Anything larger is not read at all.
inline constexpr std::size_t kMaxClientFileSize = kMaxFirmwareFileSize;

// How long a client's file may take to open and read before its request is
// answered as for a file that cannot be read.
inline constexpr std::chrono::milliseconds kClientFileDeadline{2000};

// Reads the file a request names with the rights of the client that sent the
// request, never the service's. One per connection, owned by the server.
class ClientFileSource {
 public:
  virtual ~ClientFileSource() = default;
  virtual ClientFile Read(const std::string& path) = 0;
};

// Runs `read` on a thread of its own and waits at most `deadline` for it.
// Past the deadline the file counts as unreadable; the thread ends by itself
// later and must own everything it uses.
ClientFile ReadWithin(std::chrono::milliseconds deadline, std::function<ClientFile()> read);

}  // namespace halcy
