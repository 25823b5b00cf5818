// SharedMutex over the system's slim reader/writer lock, which needs no
// setup beyond SRWLOCK_INIT.

#include <windows.h>

#include "util/mutex.h"

struct SharedMutex::Native {
  SRWLOCK srw = SRWLOCK_INIT;
};

SharedMutex::SharedMutex() : native_(std::make_unique<Native>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::Lock() { ::AcquireSRWLockExclusive(&native_->srw); }
void SharedMutex::Unlock() { ::ReleaseSRWLockExclusive(&native_->srw); }
void SharedMutex::LockShared() { ::AcquireSRWLockShared(&native_->srw); }
void SharedMutex::UnlockShared() { ::ReleaseSRWLockShared(&native_->srw); }
