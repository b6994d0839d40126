#pragma once
// Whether a client outside the users' group is the person at the keyboard:
// the user of the active session on a local seat. Decided when the client
// connects, from what the login manager knows of its sessions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halcy {

// One login session, as the login manager keeps it.
struct LoginSession {
  std::uint32_t uid = 0;
  std::string seat;     // empty: on no seat (ssh, cron, a user's service manager)
  bool active = false;  // the session in the foreground of its seat
  bool remote = false;  // logged in from another machine
};

// What the login manager knows. Linux: sd-login; tests give a table. Called
// on the server's client threads at once.
class LoginSessions {
 public:
  virtual ~LoginSessions() = default;
  // The session the process belongs to; nullopt when it belongs to none (a
  // user or system service) or is gone.
  virtual std::optional<LoginSession> SessionOfProcess(std::int32_t pid) = 0;
  // Every session of the user; empty when there is none or on failure.
  virtual std::vector<LoginSession> SessionsOfUser(std::uint32_t uid) = 0;
};

// The login manager of this system; on a platform without one, a source
// that knows no sessions.
std::unique_ptr<LoginSessions> SystemLoginSessions();

// A connecting client, as the kernel saw it.
struct SeatPeer {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  bool member = false;  // in the users' group (or otherwise admitted by the socket's mode)
};

// The verdict, and on refusal the reason; the values travel in the refusal
// record (wire_format.h).
enum class SeatVerdict : std::uint8_t {
  Member = 0,             // admitted by the group
  ActiveLocalSeat = 5,    // the user at the keyboard
  NoSeatSession = 1,      // refused: no session on a seat
  RemoteSession = 2,      // refused: a session from another machine
  InactiveSession = 3,    // refused: the session is not in the foreground of its seat
  OtherUsersSession = 4,  // refused: the process runs in another user's session
};

inline bool SeatAllows(SeatVerdict verdict) {
  return verdict == SeatVerdict::Member || verdict == SeatVerdict::ActiveLocalSeat;
}

// Members always; otherwise the session of the client's process decides,
// and a process in no session (a user service) is judged by its user's
// sessions.
SeatVerdict DecideSeatAccess(LoginSessions& sessions, const SeatPeer& peer);

}  // namespace halcy
