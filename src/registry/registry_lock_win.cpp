/*
 * Backs RegistryLock with a critical section, which its owning thread may enter again; each lock()
 * needs an unlock() on that thread.
 */
#include <windows.h>

#include "registry/registry_lock.h"

namespace halcy {

struct RegistryLock::Impl {
  Impl() { InitializeCriticalSection(&section); }
  ~Impl() { DeleteCriticalSection(&section); }
  // An initialized critical section must not be copied or moved.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  CRITICAL_SECTION section;
};

RegistryLock::RegistryLock() : impl_(std::make_unique<Impl>()) {}
RegistryLock::~RegistryLock() = default;
void RegistryLock::lock() { EnterCriticalSection(&impl_->section); }
void RegistryLock::unlock() { LeaveCriticalSection(&impl_->section); }

}  // namespace halcy
