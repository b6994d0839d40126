/*
 * Backs RegistryLock with a std::mutex, which is not recursive: a thread that holds the lock must
 * not call lock() again.
 */
#include <mutex>

#include "registry/registry_lock.h"

namespace halcy {

struct RegistryLock::Impl {
  std::mutex mutex;
};

RegistryLock::RegistryLock() : impl_(std::make_unique<Impl>()) {}
RegistryLock::~RegistryLock() = default;
void RegistryLock::lock() { impl_->mutex.lock(); }
void RegistryLock::unlock() { impl_->mutex.unlock(); }

}  // namespace halcy
