#pragma once

#include <memory>
#include <string>

namespace halcy {

class RequestHandler;

// The service's only door to its clients: one thread serving up to four
// local clients, one request at a time, each reply in one write.
// Linux: an AF_UNIX SOCK_SEQPACKET socket at `endpoint`; Windows: the named
// pipe `endpoint`.
class PipeServer {
 public:
  PipeServer(RequestHandler& handler, std::string endpoint);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The thread function; returns 0 when the server ends.
  int RunPipeServer();
  // From another thread: asks RunPipeServer to end. Safe before, during and
  // after the run.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The endpoint clients connect to: HALCY_PIPE when set, else the platform's
// default.
std::string DefaultPipeEndpoint();

}  // namespace halcy
