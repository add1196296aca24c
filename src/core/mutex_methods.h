// Shared by the mutex dispatch and the platform's mutex methods.
#pragma once

#include "core/mutex.h"

// The static mutexes are kinds 2..10; each platform keeps them in one
// array indexed by kind - kStaticFirst.
inline constexpr int kStaticFirst = MUTEX_STATIC_MASTER;
inline constexpr int kStaticLast = MUTEX_STATIC_APP3;
inline constexpr int kStaticCount = kStaticLast - kStaticFirst + 1;
