#pragma once

#include <chrono>
#include <functional>

namespace halcy {

using UserServicesInit = int (*)();
using IdleSleep = std::function<void(std::chrono::milliseconds)>;

// The helper program: starts the per-user services once, ignores what they
// report, and stays alive for them, sleeping 1 ms at a time. Never returns.
[[noreturn]] void RunUserServicesHelper(UserServicesInit init, const IdleSleep& sleep);

}  // namespace halcy
