// The process's use of glibc's allocator: how many arenas it keeps, and handing freed memory back.
#pragma once

#include <cstddef>

namespace korvel::memory {

// Caps glibc's malloc arenas at one per processor this process may run on (at least two); call
// at start, before any thread. Left alone, every thread that ever met contention on an arena gets
// one of its own (up to 8 per processor), memory freed in one is never reused by another, and
// each keeps the free space at its top after a trim. With one per processor, threads running at
// once seldom wait for an arena; fewer cost throughput under load (four on six processors: an
// eighth of the requests a second).
void limitArenasToProcessors();

// Hands the freed memory of every arena back to the system. Blocks still cached by living threads
// stay: call it once the threads that did the work have exited.
void releaseFree();

}  // namespace korvel::memory
