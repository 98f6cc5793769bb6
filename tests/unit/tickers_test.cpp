#include "system/tickers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "system/ticker.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A local wall-clock time on a day without a clock change.
Clock::WallTime localTime(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out from the local zone whether summer time applies. A zero would claim that
  // it does not and could shift the hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Time that moves only when the test moves it. settle() waits until every ticker thread has
// finished what the new time made due and sleeps again, so the test reads a quiet state.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wallStart) : wallStart_(wallStart) {}

  Instant now() override {
    const std::lock_guard lock(mu_);
    return now_;
  }
  WallTime wallNow() override {
    const std::lock_guard lock(mu_);
    return wallOf(now_);
  }
  // Registers the deadline so that settle() can see who sleeps, and takes it out again on waking.
  // A stop request ends the wait as well, and the result is then false even if the deadline was
  // reached, so no further run starts during shutdown.
  bool sleepUntil(Instant deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const auto me = std::this_thread::get_id();
    sleeping_[me] = deadline;
    changed_.notify_all();
    // The wait gives up the lock, which is what lets advance() and settle() work while tickers
    // sleep.
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleeping_.erase(me);
    changed_.notify_all();
    return reached && !stop.stop_requested();
  }

  // Moves time on without waiting: a run that calls it takes that long.
  void advance(std::chrono::milliseconds d) {
    const std::lock_guard lock(mu_);
    now_ += d;
    changed_.notify_all();
  }

  // Waits until `threads` tickers sleep towards a deadline still ahead.
  void settle(std::size_t threads) {
    std::unique_lock lock(mu_);
    const bool quiet = changed_.wait_for(lock, 30s, [&] {
      std::size_t ahead = 0;
      // A thread that is due but has not woken yet is still listed, with a deadline no longer
      // ahead. Leaving it out stops settle() from returning before its run: at 60 s, a sleeper
      // waiting for 60 s does not count.
      for (const auto& [id, deadline] : sleeping_) ahead += deadline > now_ ? 1 : 0;
      return ahead == threads;
    });
    // The limit of 30 s is real time and only ends a test that hangs. A failed ASSERT leaves this
    // function alone, so the calling test goes on and may report more failures.
    ASSERT_TRUE(quiet) << "the tickers did not go back to sleep";
  }

  void advanceAndSettle(std::chrono::milliseconds d, std::size_t threads) {
    advance(d);
    settle(threads);
  }

  // Seconds since the start for a wall time handed to a run.
  long secondsAt(WallTime t) const { return std::chrono::duration_cast<std::chrono::seconds>(t - wallStart_).count(); }

 private:
  // Steady time starts at the zero Instant, so its distance from there is the time passed since
  // the wall start. Both clocks thus move together, without jumps between them.
  WallTime wallOf(Instant t) const {
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(t - Instant());
  }

  std::mutex mu_;
  // The _any variant is needed because only it can wait with a stop token.
  std::condition_variable_any changed_;
  Instant now_{};
  WallTime wallStart_;
  std::map<std::thread::id, Instant> sleeping_;
};

// Collects what the runs saw, from any thread.
class Recorder {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so a test can compare it while other threads go on recording.
  std::vector<std::string> entries() {
    const std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t count(const std::string& entry) {
    const std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class TickerTest : public ::testing::Test {
 protected:
  ManualClock clock_{localTime(10, 0, 30)};
  Recorder runs_;

  // Runs one ticker on a thread of its own until the test ends.
  void start(const TickerPlan& plan, TickWork work) {
    thread_ = std::jthread([this, plan, work = std::move(work)](const std::stop_token& stop) {
      runTicker("test", plan, clock_, work, stop);
    });
    clock_.settle(1);
  }
  // The tick is recorded before the extra step runs, so a run that throws still leaves its entry.
  TickWork recordTick(std::function<void()> during = {}) {
    return [this, during = std::move(during)](Clock::WallTime tick) {
      runs_.add(std::to_string(clock_.secondsAt(tick)));
      if (during) during();
    };
  }

  // Declared last so that it is destroyed first: the jthread asks for a stop and joins while the
  // clock and the recorder it uses still exist.
  std::jthread thread_;
};

// Each run takes 10 s. The clock goes to 60 and the run ends at 70, then 120 and 130, then 180 and
// 190; the last step stops at 220, short of 240. Counting from the end of a run would have put the
// second tick at 130.
TEST_F(TickerTest, TicksStayOnTheirGridWhateverARunTakes) {
  start({std::nullopt, 60s}, recordTick([this] { clock_.advance(10s); }));
  EXPECT_THAT(runs_.entries(), IsEmpty());
  clock_.advanceAndSettle(60s, 1);
  clock_.advanceAndSettle(50s, 1);
  clock_.advanceAndSettle(50s, 1);
  clock_.advanceAndSettle(30s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("60", "120", "180"));
}

TEST_F(TickerTest, ALongRunKeepsOneTickAndDropsTheRest) {
  int run = 0;
  // The first run takes 150 s: the ticks at 120 and 180 fire during it.
  start({std::nullopt, 60s}, recordTick([&] {
          if (++run == 1) clock_.advance(150s);
        }));
  // The run started at 60 ends at 210. The tick of 120 was kept and runs at once, the tick of 180
  // is dropped, and the next one waits for 240.
  clock_.advanceAndSettle(60s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("60", "120"));
  clock_.advanceAndSettle(30s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("60", "120", "240"));
}

// One jump passes the ticks at 60, 120, 180 and 240. They merge into a single run, which is given
// the actual time of 250, and the next is due at 300, not at 310.
TEST_F(TickerTest, ALateWakeUpRunsOnceAndRejoinsTheGrid) {
  start({std::nullopt, 60s}, recordTick());
  clock_.advanceAndSettle(250s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("250"));
  clock_.advanceAndSettle(50s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("250", "300"));
}

TEST_F(TickerTest, AFirstRunStartsTheCountOfTheIntervals) {
  // 3 s after the start, a run of 10 s; then every 1800 s from its end.
  start({3s, 1800s}, recordTick([this] { clock_.advance(10s); }));
  EXPECT_THAT(runs_.entries(), IsEmpty());
  clock_.advanceAndSettle(3s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("3"));
  // The first run ends at 13 s, so the next is due at 1813. This step stops at 1812 to show that
  // it is not early.
  clock_.advanceAndSettle(1799s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("3"));
  clock_.advanceAndSettle(1s, 1);
  EXPECT_THAT(runs_.entries(), ElementsAre("3", "1813"));
}

TEST_F(TickerTest, ARunThatThrowsIsLoggedAndTheTickerGoesOn) {
  ::testing::internal::CaptureStderr();
  int run = 0;
  start({0s, 60s}, recordTick([&] {
          if (++run == 1) throw std::runtime_error("disk on fire");
          if (run == 2) throw 42;
        }));
  clock_.advanceAndSettle(60s, 1);
  clock_.advanceAndSettle(60s, 1);
  // Assigning an empty thread stops and joins the old one, so no ticker can still be writing when
  // the captured log is read.
  thread_ = {};
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(runs_.entries(), ElementsAre("0", "60", "120"));
  EXPECT_THAT(log, HasSubstr("Warning: test ticker run failed: disk on fire"));
  EXPECT_THAT(log, HasSubstr("Warning: test ticker run failed: unknown exception"));
}

// The scheduler and the clean-up against a real panel database.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-tickers-");
    auto opened = database::DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }
  // Closes the database before the folder that holds its file is removed.
  void TearDown() override { db_.reset(); }

  void addJob(const std::string& id, const std::string& schedule) {
    auto inserted = db_->exec("INSERT INTO backup_jobs (id, name, directory, schedule) VALUES (?, ?, '/', ?)", id,
                              "job " + id, schedule);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }

  // Work that records every call; due backup jobs run at once on the scheduler's thread.
  TickerWork recordingWork() {
    TickerWork work;
    work.telemetrySample = [this](database::DB&) { calls_.add("telemetry"); };
    work.dueSnapshotSchedules = [this](database::DB&, Clock::WallTime) { calls_.add("snapshots"); };
    work.backupJob = [this](database::DB&, const std::string& id) { calls_.add("job " + id); };
    work.accountUsage = [this](database::DB&) { calls_.add("usage"); };
    work.expiredSessions = [this](database::DB&) { calls_.add("sessions"); };
    work.expiredSignOns = [this](database::DB&) { calls_.add("sign-ons"); };
    work.startTask = [](const std::function<void()>& task) { task(); };
    return work;
  }

  testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  Recorder calls_;
};

// At 10:04 the minute is even, so both the two-minute and the every-minute job match, while the
// one for 03:30 does not. Minute 61 is out of range, so that job is passed over without holding up
// the rest. Jobs start in the order they were added.
TEST_F(SchedulerTest, StartsTheDueJobsAfterTheSnapshotSchedules) {
  addJob("every-2", "*/2 * * * *");
  addJob("every", "* * * * *");
  addJob("broken", "61 * * * *");
  addJob("night", "30 3 * * *");
  // A text primary key may hold NULL: such a row cannot be read as a job and is passed over.
  ASSERT_TRUE(db_->exec("INSERT INTO backup_jobs (id, name, directory, schedule) VALUES (NULL, 'x', '/', '* * * * *')")
                  .has_value());
  runScheduler(*db_, localTime(10, 4, 17), recordingWork());
  EXPECT_THAT(calls_.entries(), ElementsAre("snapshots", "job every-2", "job every"));
}

TEST_F(SchedulerTest, RunsTheSnapshotSchedulesWithoutAnyJob) {
  runScheduler(*db_, localTime(10, 4, 17), recordingWork());
  EXPECT_THAT(calls_.entries(), ElementsAre("snapshots"));
}

// Not even the snapshot schedules are recorded, so the jobs must be read before any work of the
// tick starts.
TEST_F(SchedulerTest, SkipsTheWholeTickWhenTheJobsCannotBeRead) {
  ASSERT_TRUE(db_->exec("DROP TABLE backup_logs").has_value());
  ASSERT_TRUE(db_->exec("DROP TABLE backup_jobs").has_value());
  runScheduler(*db_, localTime(10, 4, 17), recordingWork());
  EXPECT_THAT(calls_.entries(), IsEmpty());
}

TEST_F(SchedulerTest, AJobThatThrowsIsLoggedAndTheOthersStillRun) {
  addJob("bad", "* * * * *");
  addJob("good", "* * * * *");
  TickerWork work = recordingWork();
  work.backupJob = [this](database::DB&, const std::string& id) {
    if (id == "bad") throw std::runtime_error("archive exploded");
    calls_.add("job " + id);
  };
  work.dueSnapshotSchedules = [](database::DB&, Clock::WallTime) { throw std::runtime_error("no snapshots"); };
  ::testing::internal::CaptureStderr();
  runScheduler(*db_, localTime(10, 4, 17), work);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(calls_.entries(), ElementsAre("job good"));
  EXPECT_THAT(log, HasSubstr("backup job bad panicked: archive exploded"));
  EXPECT_THAT(log, HasSubstr("snapshot schedules failed: no snapshots"));
}

// The tasks are kept and run only after runScheduler() has returned. Each must therefore hold its
// own job id and not refer to anything local to the scheduler.
TEST_F(SchedulerTest, EachJobRunsOnATaskOfItsOwn) {
  addJob("a", "* * * * *");
  addJob("b", "* * * * *");
  TickerWork work = recordingWork();
  std::vector<std::function<void()>> started;
  work.startTask = [&](std::function<void()> task) { started.push_back(std::move(task)); };
  runScheduler(*db_, localTime(10, 4, 17), work);
  EXPECT_THAT(calls_.entries(), ElementsAre("snapshots"));
  ASSERT_EQ(started.size(), 2U);
  for (auto& task : started) task();
  EXPECT_THAT(calls_.entries(), ElementsAre("snapshots", "job a", "job b"));
}

TEST_F(SchedulerTest, CleanupPurgesSessionsThenSignOnsEvenWhenTheFirstFails) {
  TickerWork work = recordingWork();
  runCleanup(*db_, work);
  EXPECT_THAT(calls_.entries(), ElementsAre("sessions", "sign-ons"));
  work.expiredSessions = [](database::DB&) { throw std::runtime_error("locked"); };
  ::testing::internal::CaptureStderr();
  runCleanup(*db_, work);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("purging expired sessions failed: locked"));
  // The list still holds both entries of the first clean-up; the second adds only the sign-ons, as
  // its session step threw before recording anything.
  EXPECT_THAT(calls_.entries(), ElementsAre("sessions", "sign-ons", "sign-ons"));
}

TEST_F(SchedulerTest, TheFourTickersKeepTheirSchedules) {
  addJob("even", "*/2 * * * *");
  addJob("every", "* * * * *");
  ManualClock clock(localTime(10, 0, 30));
  {
    // Lives in an inner block so that its threads are stopped before the counts are read and
    // before the clock goes.
    Tickers tickers(*db_, clock, recordingWork());
    clock.settle(4);
    EXPECT_THAT(calls_.entries(), ElementsAre("telemetry"));
    // Time moves one minute at a time because a single jump of 600 s would merge the ticks of each
    // ticker into one late run.
    for (int minute = 1; minute <= 10; ++minute) clock.advanceAndSettle(60s, 4);
  }
  // Ticks at 10:01:30 ... 10:10:30: each matching minute starts its job once.
  EXPECT_EQ(calls_.count("job every"), 10U);
  // The matching minutes are 10:02, 10:04, 10:06, 10:08 and 10:10.
  EXPECT_EQ(calls_.count("job even"), 5U);
  EXPECT_EQ(calls_.count("snapshots"), 10U);
  EXPECT_EQ(calls_.count("telemetry"), 6U);  // at once, then every 2 minutes
  EXPECT_EQ(calls_.count("usage"), 1U);      // 3 s in, next only 30 minutes after that
  EXPECT_EQ(calls_.count("sessions"), 1U);   // at 10 minutes
  EXPECT_EQ(calls_.count("sign-ons"), 1U);
}

}  // namespace
}  // namespace korvel::system
