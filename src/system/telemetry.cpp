/*
 * Turns processor and memory counters and file system totals into percentages, and stores them as
 * samples. Parsing yields zeros for text that is absent or malformed, so a reading gives figures
 * rather than an error. CPU use is a difference between two readings, and its baseline is shared
 * by the whole process: a caller that moves it shortens the span the next caller measures. Logging
 * a sample stores the new row first, then prunes old ones.
 */
#include "system/telemetry.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>

#include "database/telemetry_store.h"
#include "system/host_form.h"
#include "system/service_settings.h"

namespace korvel::system {
namespace {

constexpr std::int64_t kTelemetryWindowSeconds = 86400;

ServiceSettings<TelemetrySources>& telemetrySourceStore() {
  static ServiceSettings<TelemetrySources> store;
  return store;
}

// A small file of /proc (whose size reads as 0, so it is read until its end).
std::string telemetryReadProc(const std::string& path) {
  std::string out;
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO, and O_NOFOLLOW refuses a
  // symbolic link as the last component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // The size is checked before appending, so the text can pass 1 MiB by at most one buffer.
    if (n <= 0 || out.size() > (std::size_t{1} << 20)) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Consumes leading spaces and one number from the caller's view, so repeated calls walk along a
// line. Without digits it returns 0 and consumes only the spaces; a number too large for 64 bits
// is consumed but also gives 0.
std::uint64_t telemetryNumber(std::string_view& rest) {
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return ec == std::errc() ? n : 0;
}

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq steal ...
CpuTimes telemetryCpuTimes(const std::string& procStat) {
  const std::string text = telemetryReadProc(procStat);
  CpuTimes t;
  if (!text.starts_with("cpu ")) return t;
  std::string_view rest = std::string_view(text).substr(4, text.find('\n') - 4);
  // Stops after steal, because the kernel already counts the guest fields that follow within user
  // and nice. For "cpu  100 0 50 800 50 0 0 0" the total is 1000 and busy is 150.
  for (int field = 0; field < 8 && !rest.empty(); ++field) {
    const std::uint64_t n = telemetryNumber(rest);
    t.total += n;
    if (field != 3 && field != 4) t.busy += n;  // idle and iowait are not use
  }
  return t;
}

// CPU use since the previous reading. A reading too close to the last one (under a second of
// ticks on one processor) repeats the last figure instead of dividing noise.
double telemetryCpuPercent(const std::string& procStat) {
  static std::mutex mutex;
  static CpuTimes last;
  static double lastPercent = 0;
  const CpuTimes now = telemetryCpuTimes(procStat);
  const std::lock_guard lock(mutex);
  // Counters that went backwards restart from a zero baseline, as the unsigned subtractions below
  // would otherwise wrap.
  if (now.total < last.total || now.busy < last.busy) last = CpuTimes{};
  const std::uint64_t total = now.total - last.total;
  // The baseline stays put here, so close readings add up until they span 100 ticks.
  if (total < 100) return lastPercent;
  // From busy 150 of 1000 to busy 200 of 1200 gives 50 of 200, or 25 percent. The first reading is
  // measured from zero, hence the average since boot.
  const double percent = 100.0 * static_cast<double>(now.busy - last.busy) / static_cast<double>(total);
  last = now;
  lastPercent = std::clamp(percent, 0.0, 100.0);
  return lastPercent;
}

double telemetryRamPercent(const std::string& meminfo) {
  const std::string text = telemetryReadProc(meminfo);
  auto field = [&](std::string_view name) -> std::uint64_t {
    const auto at = text.find(name);
    if (at == std::string::npos) return 0;
    std::string_view rest = std::string_view(text).substr(at + name.size());
    return telemetryNumber(rest);
  };
  const std::uint64_t total = field("MemTotal:");
  const std::uint64_t available = field("MemAvailable:");
  // Guards the division by zero and the unsigned subtraction.
  if (total == 0 || available > total) return 0;
  return 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
}

}  // namespace

void setTelemetrySources(TelemetrySources sources) { telemetrySourceStore().set(std::move(sources)); }

SystemStats GetSystemStats() {
  if (devMode()) {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return SystemStats{.cpuPercent = 10 + 15 * unit(random),
                       .ramPercent = 40 + 10 * unit(random),
                       .diskPercent = 55.4,
                       .diskTotalMB = 76800,
                       .diskUsedMB = 15360};
  }
  const TelemetrySources sources = telemetrySourceStore().get();
  SystemStats stats;
  stats.cpuPercent = telemetryCpuPercent(sources.procStat);
  stats.ramPercent = telemetryRamPercent(sources.meminfo);
  struct statvfs fs {};
  if (::statvfs(sources.diskPath.c_str(), &fs) == 0 && fs.f_blocks > 0) {
    const auto unit = static_cast<std::uint64_t>(fs.f_frsize);
    const std::uint64_t total = fs.f_blocks * unit;
    // With 1000 blocks, 300 free and 250 of them open to ordinary users, used is 700 and usable
    // 950, which gives about 73.7 percent.
    const std::uint64_t used = (fs.f_blocks - fs.f_bfree) * unit;
    stats.diskTotalMB = static_cast<std::int64_t>(total >> 20);
    stats.diskUsedMB = static_cast<std::int64_t>(used >> 20);
    // As df shows it: the blocks reserved for root count as neither used nor free.
    const std::uint64_t usable = used + fs.f_bavail * unit;
    stats.diskPercent = usable == 0 ? 0 : 100.0 * static_cast<double>(used) / static_cast<double>(usable);
  }
  return stats;
}

// A failed insert returns before the pruning; a failed pruning is ignored, since the sample is
// already stored.
Result<void> LogTelemetrySample(database::DB& db, std::int64_t now, const SystemStats& stats) {
  database::TelemetryStore store(db);
  TRY(store.Insert(database::TelemetrySample{.Timestamp = now,
                                             .CPUPercent = stats.cpuPercent,
                                             .RAMPercent = stats.ramPercent,
                                             .DiskPercent = stats.diskPercent}));
  (void)store.DeleteBefore(now - kTelemetryWindowSeconds);
  return {};
}

Result<void> LogTelemetrySample(database::DB& db) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return LogTelemetrySample(db, now, GetSystemStats());
}

}  // namespace korvel::system
