#include "serving/seat_access.h"

namespace halcy {
namespace {

// The pipe's security descriptor already admits interactive users; nothing
// is asked per connection.
class NoLoginSessions : public LoginSessions {
 public:
  std::optional<LoginSession> SessionOfProcess(std::int32_t) override { return std::nullopt; }
  std::vector<LoginSession> SessionsOfUser(std::uint32_t) override { return {}; }
};

}  // namespace

std::unique_ptr<LoginSessions> SystemLoginSessions() { return std::make_unique<NoLoginSessions>(); }

}  // namespace halcy
