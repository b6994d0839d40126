#pragma once

#include <memory>

namespace halcy {

// The registry's mutual-exclusion lock; satisfies BasicLockable so that
// std::lock_guard works with it. Each platform supplies its own primitive.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  void lock();
  void unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcy
