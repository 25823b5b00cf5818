/*
 * Backs SharedMutex on POSIX systems with a std::shared_mutex held behind the Native pointer, and
 * each method forwards to it.
 */
#include <shared_mutex>

#include "util/mutex.h"

struct SharedMutex::Native {
  std::shared_mutex mu;
};

SharedMutex::SharedMutex() : native_(std::make_unique<Native>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::Lock() { native_->mu.lock(); }
void SharedMutex::Unlock() { native_->mu.unlock(); }
void SharedMutex::LockShared() { native_->mu.lock_shared(); }
void SharedMutex::UnlockShared() { native_->mu.unlock_shared(); }
