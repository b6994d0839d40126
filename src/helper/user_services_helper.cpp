/*
 * Calls the given initialiser once, then sleeps in an endless loop.
 */
#include "helper/user_services_helper.h"

namespace halcy {

void RunUserServicesHelper(UserServicesInit init, const IdleSleep& sleep) {
  (void)init();
  for (;;) sleep(std::chrono::milliseconds(1));
}

}  // namespace halcy
