/*
 * Adjusts glibc malloc for the whole process: a cap on its arenas and a trim on request.
 */
#include "common/memory.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace korvel::memory {

void limitArenasToProcessors() {
  std::size_t processors = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
  // Used when the affinity call fails; this may return 0 too, and the clamp then gives 2.
  if (processors == 0) processors = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(processors, 2, 64)));
}

void releaseFree() { ::malloc_trim(0); }

}  // namespace korvel::memory
