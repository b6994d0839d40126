#include "serving/seat_access.h"

#include "wire/wire_format.h"

namespace halcy {

// A refusal's verdict is the reason byte of the refusal record.
static_assert(static_cast<std::uint8_t>(SeatVerdict::NoSeatSession) == NotAllowedNoSeat);
static_assert(static_cast<std::uint8_t>(SeatVerdict::RemoteSession) == NotAllowedRemote);
static_assert(static_cast<std::uint8_t>(SeatVerdict::InactiveSession) == NotAllowedInactive);
static_assert(static_cast<std::uint8_t>(SeatVerdict::OtherUsersSession) == NotAllowedOtherUser);

namespace {

SeatVerdict Judge(const LoginSession& session, std::uint32_t uid) {
  // su or sudo inside somebody's session: that somebody is at the keyboard.
  if (session.uid != uid) return SeatVerdict::OtherUsersSession;
  if (session.remote) return SeatVerdict::RemoteSession;
  if (session.seat.empty()) return SeatVerdict::NoSeatSession;
  if (!session.active) return SeatVerdict::InactiveSession;
  return SeatVerdict::ActiveLocalSeat;
}

// Of two refusals, the one that tells the user more about what to change.
int Telling(SeatVerdict verdict) {
  switch (verdict) {
    case SeatVerdict::InactiveSession:
      return 3;
    case SeatVerdict::RemoteSession:
      return 2;
    case SeatVerdict::OtherUsersSession:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

SeatVerdict DecideSeatAccess(LoginSessions& sessions, const SeatPeer& peer) {
  if (peer.member) return SeatVerdict::Member;
  if (std::optional<LoginSession> own = sessions.SessionOfProcess(peer.pid)) {
    return Judge(*own, peer.uid);
  }
  SeatVerdict verdict = SeatVerdict::NoSeatSession;
  for (const LoginSession& session : sessions.SessionsOfUser(peer.uid)) {
    const SeatVerdict next = Judge(session, peer.uid);
    if (next == SeatVerdict::ActiveLocalSeat) return next;
    if (Telling(next) > Telling(verdict)) verdict = next;
  }
  return verdict;
}

}  // namespace halcy
