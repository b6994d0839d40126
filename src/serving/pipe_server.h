#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serving/client_file.h"
#include "serving/seat_access.h"
#include "wire/wire_format.h"

#ifdef _WIN32
#include "wire/service_sid.h"
#endif

namespace halcy {

class RequestHandler;

// Clients served at once; a further client waits until one of them leaves.
inline constexpr int kPipeClients = 4;

struct PipeServerOptions {
  // Linux: the socket is given this group, mode 0660, so that its members may
  // connect. Without such a group the socket keeps the service's own group.
  std::string group = "halcy-users";
  // Called with the reason (path and the system's error text) each time the
  // server fails, on the thread that saw it.
  std::function<void(const std::string& reason)> onFailure = nullptr;
  // Linux: with all client slots taken and another client waiting, the
  // connection quiet longest (sending nothing, or leaving its reply unread)
  // is closed to make room once quiet for this long, or for
  // `firstRequestLimit` when it has sent nothing since it connected. A
  // connection is never closed while nobody waits. Zero: never.
  std::chrono::milliseconds idleLimit{10000};
  std::chrono::milliseconds firstRequestLimit{2000};
  // Linux: a reply the client leaves unread this long closes the connection.
  std::chrono::milliseconds replyLimit{10000};
  // How long reading a firmware update's file may take.
  std::chrono::milliseconds fileDeadline = kClientFileDeadline;
  // Linux: when given, the socket is mode 0666 and the server itself admits
  // the group's members, root, its own account and the user of the active
  // session on a local seat; anybody else gets the refusal record.
  std::shared_ptr<LoginSessions> seats = nullptr;
  // Linux: firmware files read at once over all clients, reads past their
  // deadline included; a request beyond them finds the file unreadable.
  std::size_t fileReaders = 2;
#ifdef _WIN32
  // The SID (text) given full access to the pipe beside SYSTEM and the
  // administrators. Empty: the service's own SID when this process runs with
  // it, else this process's account.
  std::wstring ownerSid;
#endif
};

// The service's only door to its clients: up to four local clients, each
// served on a thread of its own, so one client's keyboard work holds up no
// other client; each reply in one write, in the order of the requests.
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
  // Serves until Stop(); returns 0 when the server ends, -1 when the endpoint
  // cannot be made. Returns once every client thread has ended.
  int RunPipeServer();
  // From another thread: asks RunPipeServer to end. Safe before, during and
  // after the run.
  void Stop();
  // What went wrong last, for the service's log; empty when nothing did.
  std::string LastError() const;
  // The system's error code of that failure (errno, GetLastError()); 0 when
  // nothing went wrong.
  std::uint32_t LastErrorCode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#ifdef _WIN32
// What interactive users may do on the pipe, all that clients ask for.
inline constexpr unsigned long kPipeUserAccess = kPipeClientAccess;
// The pipe's security descriptor in SDDL, for the service's own account.
std::wstring PipeSecurityText(const std::wstring& serviceAccountSid);
// CreateNamedPipe's open mode: duplex, overlapped, and for the first
// instance FILE_FLAG_FIRST_PIPE_INSTANCE, so that a server that already
// holds the name makes the start fail instead of receiving clients.
unsigned long PipeOpenMode(bool firstInstance);
#endif

}  // namespace halcy
