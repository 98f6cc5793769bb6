/*
 * Checks that work run off the main path cannot let an exception escape, and that what it threw
 * reaches a crash callback as text. runGuarded is tested on the calling thread with a table of
 * bodies; startBackgroundTask is tested on a real thread, whose crash callback hands the result
 * back through a promise.
 */
#include "common/background.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {
namespace {

struct BackgroundGuardCase {
  const char* name;
  std::function<void()> body;
  // Chooses the call with or without the third argument, so the default text is tested as well as
  // the caller's.
  bool withUnknownText;
  std::optional<std::string> reported;  // nullopt: onCrash not called
};

TEST(RunGuarded, HandsWhatTheBodyThrewToOnCrash) {
  const std::vector<BackgroundGuardCase> cases = {
      {"returns", [] {}, false, std::nullopt},
      {"std exception", [] { throw std::runtime_error("disk full"); }, false, "disk full"},
      {"std exception ignores unknown text", [] { throw std::logic_error("bad"); }, true, "bad"},
      {"other object, default text", [] { throw 42; }, false, "unknown exception"},
      {"other object, caller's text", [] { throw 42; }, true, "the task stopped"},
  };
  for (const BackgroundGuardCase& c : cases) {
    std::optional<std::string> reported;
    // Writing into an optional separates a callback that was never called from one called with
    // empty text.
    const BackgroundCrash onCrash = [&](std::string_view what) { reported = std::string(what); };
    if (c.withUnknownText) {
      runGuarded(c.body, onCrash, "the task stopped");
    } else {
      runGuarded(c.body, onCrash);
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

TEST(RunGuarded, NothingEscapesWithoutOrFromTheCrashHandler) {
  const std::function<void()> throwing = [] { throw std::runtime_error("boom"); };
  // An empty callback must be skipped: calling an empty std::function would itself throw.
  EXPECT_NO_THROW(runGuarded(throwing, nullptr));
  EXPECT_NO_THROW(runGuarded(throwing, [](std::string_view) { throw std::runtime_error("report failed"); }));
  // Neither object derives from std::exception, so a handler for that type alone would let both
  // through.
  EXPECT_NO_THROW(runGuarded([] { throw 1; }, [](std::string_view) { throw 2; }));
}

// The thread's name as the body saw it, and what reached onCrash.
struct BackgroundSeen {
  std::string threadName;
  std::string crash;
};

BackgroundSeen backgroundRun(std::string name) {
  // Shared with the thread: it may still be inside set_value when the result is read here.
  auto done = std::make_shared<std::promise<BackgroundSeen>>();
  std::future<BackgroundSeen> result = done->get_future();
  auto seen = std::make_shared<BackgroundSeen>();
  startBackgroundTask(
      std::move(name),
      [seen] {
        // Larger than any thread name the kernel keeps, so a cut seen in the result was not made
        // by this buffer.
        std::array<char, 64> buffer{};
        ::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size());
        seen->threadName = buffer.data();
        // The throw is needed even when only the name is of interest, because the promise is
        // fulfilled only in the crash callback.
        throw std::runtime_error("stopped");
      },
      [seen, done](std::string_view what) {
        seen->crash = std::string(what);
        // Comes last, after both fields are filled; the waiting side may read the result from here
        // on.
        done->set_value(*seen);
      });
  // Blocks until the crash callback has run, so a callback that is never called shows up as a
  // hang, not a failed check.
  return result.get();
}

TEST(StartBackgroundTask, NamesTheThreadAndReportsTheCrash) {
  const BackgroundSeen shortName = backgroundRun("snapshot-run");
  EXPECT_EQ(shortName.threadName, "snapshot-run");
  EXPECT_EQ(shortName.crash, "stopped");
  // The kernel keeps 15 characters and refuses a longer name; it is cut, not dropped.
  EXPECT_EQ(backgroundRun("a-name-longer-than-fifteen").threadName, "a-name-longer-t");
}

}  // namespace
}  // namespace korvel
