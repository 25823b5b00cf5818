// SharedMutex over the system's slim reader/writer lock, which needs no
// setup: a zeroed one is unlocked.

#include <windows.h>

#include "util/mutex.h"

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) == alignof(void*));

PSRWLOCK Srw(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }

}  // namespace

void SharedMutex::Lock() { ::AcquireSRWLockExclusive(Srw(srw_)); }
void SharedMutex::Unlock() { ::ReleaseSRWLockExclusive(Srw(srw_)); }
void SharedMutex::LockShared() { ::AcquireSRWLockShared(Srw(srw_)); }
void SharedMutex::UnlockShared() { ::ReleaseSRWLockShared(Srw(srw_)); }
