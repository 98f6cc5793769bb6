/*
 * Keeps one process-wide atomic flag, set from the platform and, on Linux, an environment
 * variable, which devMode reads without a lock.
 */
#include "system/host_form.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvel::system {
namespace {

std::atomic<bool> gDevMode {
#if defined(__linux__)
  false
#else
  true
#endif
};

}  // namespace

bool devMode() { return gDevMode.load(std::memory_order_relaxed); }

void decideHostForm() {
#if defined(__linux__)
  const char* value = std::getenv("TERVANE_DEV_MODE");
  // Only exactly "1" counts; unset, "true" or "01" gives the Linux form.
  gDevMode.store(value != nullptr && std::strcmp(value, "1") == 0);
#else
  gDevMode.store(true);
#endif
}

void setDevModeForTesting(bool dev) { gDevMode.store(dev); }

}  // namespace korvel::system
