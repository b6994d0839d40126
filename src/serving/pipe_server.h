#pragma once

#include <memory>
#include <string>

#include "wire/wire_format.h"

namespace halcy {

class RequestHandler;

// Clients served at once; a further client waits until one of them leaves.
inline constexpr int kPipeClients = 4;

struct PipeServerOptions {
  // Linux: the socket is given this group, mode 0660, so that its members may
  // connect. Without such a group the socket keeps the service's own group.
  std::string group = "halcy-users";
};

// The service's only door to its clients: one thread serving up to four
// local clients, one request at a time, each reply in one write.
// Linux: an AF_UNIX SOCK_SEQPACKET socket at `endpoint`; Windows: the named
// pipe `endpoint`.
class PipeServer {
 public:
  PipeServer(RequestHandler& handler, std::string endpoint);
  PipeServer(RequestHandler& handler, std::string endpoint, PipeServerOptions options);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the endpoint, so that clients can connect before the thread
  // runs. RunPipeServer does it itself when it has not been done. False when
  // the endpoint cannot be made; LastError() says why.
  bool Listen();
  // The thread function; returns 0 when the server ends, -1 when the endpoint
  // cannot be made.
  int RunPipeServer();
  // From another thread: asks RunPipeServer to end. Safe before, during and
  // after the run.
  void Stop();
  // What went wrong last, for the service's log; empty when nothing did.
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcy
