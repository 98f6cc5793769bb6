#include "common/background.h"

#include <pthread.h>

#include <exception>
#include <thread>
#include <utility>

namespace korvel {

void runGuarded(const std::function<void()>& body, const BackgroundCrash& onCrash,
                std::string_view unknownCrash) noexcept {
  const auto report = [&](std::string_view what) noexcept {
    if (!onCrash) return;
    try {
      onCrash(what);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the crash report itself failed; nowhere is left to tell
    }
  };
  try {
    body();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report(unknownCrash);
  }
}

void startBackgroundTask(std::string name, std::function<void()> body, BackgroundCrash onCrash,
                         std::string unknownCrash) {
  // The kernel refuses a longer name outright (ERANGE) rather than cutting it.
  constexpr std::size_t kThreadNameMax = 15;
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  std::thread([name = std::move(name), body = std::move(body), onCrash = std::move(onCrash),
               unknownCrash = std::move(unknownCrash)]() noexcept {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    runGuarded(body, onCrash, unknownCrash);
  }).detach();
}

}  // namespace korvel
