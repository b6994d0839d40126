/*
 * Answers session questions from logind through sd-login, turning each session id into a
 * LoginSession. Both lookups go through Describe, which drops a session only when its user cannot
 * be read. The library allocates the ids and seat names it hands out, so they are freed here once
 * copied or used.
 */
#include <stdlib.h>
#include <systemd/sd-login.h>

#include "serving/seat_access.h"

namespace halcy {
namespace {

// logind's records under /run/systemd; whatever cannot be read counts
// against the client (remote, not active, on no seat).
std::optional<LoginSession> Describe(const char* id) {
  LoginSession session;
  uid_t uid = 0;
  if (sd_session_get_uid(id, &uid) < 0) return std::nullopt;
  session.uid = uid;
  char* seat = nullptr;
  if (sd_session_get_seat(id, &seat) >= 0 && seat != nullptr) session.seat = seat;
  free(seat);
  // The two tests take an error code in opposite ways: -ENXIO is not above 0, so not active, yet
  // differs from 0, so remote.
  session.active = sd_session_is_active(id) > 0;
  session.remote = sd_session_is_remote(id) != 0;
  return session;
}

class SdLoginSessions : public LoginSessions {
 public:
  std::optional<LoginSession> SessionOfProcess(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    char* id = nullptr;
    if (sd_pid_get_session(pid, &id) < 0 || id == nullptr) return std::nullopt;
    std::optional<LoginSession> session = Describe(id);
    free(id);
    return session;
  }

  std::vector<LoginSession> SessionsOfUser(std::uint32_t uid) override {
    std::vector<LoginSession> found;
    char** ids = nullptr;
    // The 0 asks for inactive sessions too, so that a refusal can give that as its reason.
    const int count = sd_uid_get_sessions(uid, 0, &ids);
    if (count < 0 || ids == nullptr) return found;
    for (char** id = ids; *id != nullptr; ++id) {
      if (std::optional<LoginSession> session = Describe(*id)) found.push_back(*session);
      free(*id);
    }
    free(ids);
    return found;
  }
};

}  // namespace

std::unique_ptr<LoginSessions> SystemLoginSessions() { return std::make_unique<SdLoginSessions>(); }

}  // namespace halcy
