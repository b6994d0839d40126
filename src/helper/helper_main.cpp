#include <thread>

#include "helper/user_services.h"
#include "helper/user_services_helper.h"

// The arguments are not looked at.
int main() {
  halcy::RunUserServicesHelper(&InitToviAppUserServices,
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}
