// The host's and MariaDB's time zone, with MariaDB's strict mode, buffer pool and connection limit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/escape.h"
#include "common/log.h"
#include "common/text.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/server_admin.h"
#include "system/service_manager.h"

namespace korvel::system {
namespace {

// MariaDB's own default mode, and the same without the strict part.
constexpr std::string_view kTimezoneStrictSQLMode =
    "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION";
// Differs from the strict list only by the missing STRICT_TRANS_TABLES, which GetTimezoneSettings
// looks for when it reports strict mode.
constexpr std::string_view kTimezoneLooseSQLMode =
    "ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION";

std::string timezoneTrim(std::string_view output) { return std::string(text::trimAsciiSpace(output)); }

// Replaces any timeout the caller set with 120 seconds. The zone-table dump needs longer, so it
// calls runProcess directly.
Result<std::string> timezoneRunTool(Command command) {
  command.timeout = std::chrono::seconds(120);
  ProcessResult result = runProcess(command);
  if (!result.ok()) {
    const std::string said = timezoneTrim(result.output);
    return internal(said.empty() ? result.errorMessage() : fmt::format("{} failed: {}", command.program, said));
  }
  return std::move(result.output);
}

// MemTotal of /proc/meminfo in bytes; 0 when unknown.
std::uint64_t timezoneMemoryBytes(const std::string& meminfo) {
  // A read error and a missing file both end as 0, which callers treat as unknown.
  auto read = readServiceFile(meminfo);
  const std::optional<std::string> text = read ? *read : std::nullopt;
  if (!text) return 0;
  const std::string_view all = *text;
  const auto at = all.find("MemTotal:");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = all.substr(at + 9);
  // find_first_not_of gives npos when nothing but spaces follows; min caps it, as removing more
  // than the view holds is undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t kib = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  // The value is in KiB: 16384 gives 16777216 bytes. If no number could be parsed, kib is still 0.
  return kib * 1024;
}

// Tries the time-zone file, then the target of the localtime link, and settles for UTC. Errors
// only move it on to the next source.
std::string timezoneCurrentZone(const ServerAdminSettings& s) {
  auto read = readServiceFile(s.timezoneFile);
  if (const std::optional<std::string> text = read ? *read : std::nullopt) {
    if (std::string zone = timezoneTrim(*text); !zone.empty()) return zone;
  }
  std::error_code ec;
  // When localtime is a plain file rather than a link, ec is set and the function falls through to
  // UTC.
  const std::filesystem::path target = std::filesystem::read_symlink(s.localtime, ec);
  if (!ec) {
    const std::string text = target.lexically_normal().string();
    const std::string marker = "zoneinfo/";
    // A target of "../usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    if (const auto at = text.rfind(marker); at != std::string::npos) return text.substr(at + marker.size());
  }
  return "UTC";
}

// The host's zone: timedatectl where systemd runs, else the /etc/localtime link (replaced by a
// rename, never written through) and /etc/timezone.
Result<void> timezoneSetHostZone(const ServerAdminSettings& s, const std::string& zone) {
  if (HostHasSystemd()) {
    Command set;
    set.program = s.timedatectl;
    set.args = {"set-timezone", zone};
    TRY(timezoneRunTool(std::move(set)));
    return {};
  }
  // The zone becomes part of a path here, so it must have passed checkTimezone.
  const std::string target = s.zoneinfoDir + "/" + zone;
  // The temporary link lies beside the real one, because rename works only within one file system.
  // The random suffix keeps parallel calls apart.
  const std::string temp = fmt::format("{}.korvel-{}", s.localtime, TRY(RandomPassword(12)));
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    return failErrno("cannot link", s.localtime);
  }
  if (::rename(temp.c_str(), s.localtime.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return failErrno("cannot replace", s.localtime, err);
  }
  TRY(writeFileAtomic(s.timezoneFile, zone + "\n", 0644));
  return {};
}

// MariaDB knows a zone by name only once its zone tables are loaded.
Result<void> timezoneEnsureZoneTables(const ServerAdminSettings& s, const std::string& zone) {
  const bool known = TRY(MariaDBKnowsZone(zone));
  if (known) return {};
  Command dump;
  dump.program = s.tzinfoToSql;
  dump.args = {s.zoneinfoDir};
  // Standard output is handed to MariaDB as SQL, so warnings must not be mixed into it.
  dump.separateStdout = true;
  // 256 << 20 is 268435456 bytes, or 256 MiB.
  dump.outputCap = std::size_t{256} << 20;
  dump.timeout = std::chrono::seconds(300);
  ProcessResult result = runProcess(dump);
  // It warns about files it skips on standard error and still exits 0.
  if (!result.ok()) {
    return internal(fmt::format("{} failed: {}", s.tzinfoToSql, timezoneTrim(result.output)));
  }
  // A dump cut off at the cap would be incomplete SQL, so it is refused before any of it is
  // loaded.
  if (result.truncated) return internal(fmt::format("{}: output too large", s.tzinfoToSql));
  TRY(LoadMariaDBZoneTables(result.stdoutText));
  // Asked again because a successful load does not prove that this zone was among the tables.
  const bool loaded = TRY(MariaDBKnowsZone(zone));
  if (!loaded) return internal(fmt::format("MariaDB's time-zone tables lack {}", zone));
  return {};
}

// Builds the complete new file; from the previous text only the lines fetched by keep survive. The
// zone is put between quotes unescaped, which the shape demanded by checkTimezone allows.
std::string timezoneMariaDBConfig(const TimezoneSettings& in, std::string_view previous) {
  // Settings left as they are keep the value the file had.
  auto keep = [&](std::string_view key) -> std::string {
    for (const std::string_view line : text::lines(previous)) {
      // Keys are passed with their trailing space, so the "=" is expected right after it, as in
      // the lines written below. The first matching line wins.
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
        return std::string(line) + "\n";
      }
    }
    return {};
  };
  std::string out = "# Written by Korvel: time zone and performance settings.\n[mysqld]\n";
  out += fmt::format("default-time-zone = '{}'\n", in.timezone);
  out += fmt::format("sql_mode = \"{}\"\n", in.strictMode ? kTimezoneStrictSQLMode : kTimezoneLooseSQLMode);
  // Empty keeps the old line, a size writes a new one, and "auto" writes none, which leaves the
  // choice to MariaDB at its next start.
  if (in.bufferPoolSize.empty()) {
    out += keep("innodb_buffer_pool_size ");
  } else if (in.bufferPoolSize != "auto") {
    out += fmt::format("innodb_buffer_pool_size = {}\n", in.bufferPoolSize);
  }
  if (in.maxConnections > 0) {
    out += fmt::format("max_connections = {}\n", in.maxConnections);
  } else {
    out += keep("max_connections ");
  }
  return out;
}

}  // namespace

std::optional<std::string> checkTimezone(std::string_view zone) {
  // One to three parts: "UTC", "Europe/Berlin" and "America/Argentina/Buenos_Aires" pass, "../etc"
  // does not. The first part takes no digits.
  static const RE2 shape("^[A-Za-z_]+(/[A-Za-z0-9_+-]+){0,2}$");
  if (!RE2::FullMatch(zone, shape)) return std::string("Invalid timezone");
  // The shape allows no "." and no empty part, so the name stays inside the zone folder.
  const std::string path = serverAdminSettings().zoneinfoDir + "/" + std::string(zone);
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("Unknown timezone");
  std::array<char, 4> magic{};
  const ssize_t n = ::read(fd, magic.data(), magic.size());
  ::close(fd);
  // A folder such as "Europe" can be opened, but reading it fails, so it is unknown too. Compiled
  // zone files start with "TZif".
  if (n != 4 || std::string_view(magic.data(), 4) != "TZif") return std::string("Unknown timezone");
  return std::nullopt;
}

bool validBufferPoolSize(std::string_view size) {
  if (size.empty() || size == "auto") return true;
  // One to five digits and the unit make two to six characters: "512M" passes, "M" and "100000M"
  // do not.
  if (size.size() < 2 || size.size() > 6) return false;
  const char unit = size.back();
  if (unit != 'M' && unit != 'G') return false;
  const std::string_view digits = size.substr(0, size.size() - 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t bufferPoolBytes(std::string_view size) {
  if (!validBufferPoolSize(size) || size.empty() || size == "auto") return 0;
  std::uint64_t n = 0;
  std::from_chars(size.data(), size.data() + size.size() - 1, n);
  // "512M" gives 512 << 20 = 536870912 and "4G" gives 4 << 30 = 4294967296. Even 99999G fits
  // easily into 64 bits.
  return n << (size.back() == 'G' ? 30 : 20);
}

Result<TimezoneSettings> GetTimezoneSettings() {
  if (devMode()) {
    return TimezoneSettings{.timezone = "Asia/Kolkata",
                            .strictMode = false,
                            .bufferPoolSize = "auto",
                            .maxConnections = 500,
                            .totalRamGb = 8};
  }
  const ServerAdminSettings s = serverAdminSettings();
  TimezoneSettings out;
  out.timezone = timezoneCurrentZone(s);
  // Rounded to the nearest GiB, since MemTotal leaves out memory the kernel reserves: 8000000 KiB
  // is about 7.63 GiB and shows as 8. Unknown memory shows as 0.
  out.totalRamGb = static_cast<std::int64_t>(
      std::llround(static_cast<double>(timezoneMemoryBytes(s.meminfo)) / static_cast<double>(std::uint64_t{1} << 30)));
  const MariaDBGlobals globals = TRY(ReadMariaDBGlobals());
  out.strictMode = globals.sqlMode.find("STRICT_TRANS_TABLES") != std::string::npos ||
                   globals.sqlMode.find("STRICT_ALL_TABLES") != std::string::npos;
  out.maxConnections = globals.maxConnections;
  // Our own file names the size when it was set here; otherwise MariaDB chose it.
  out.bufferPoolSize = "auto";
  auto read = readServiceFile(s.mariadbConfig);
  if (const std::optional<std::string> config = read ? *read : std::nullopt) {
    if (const auto at = config->find("innodb_buffer_pool_size = "); at != std::string::npos) {
      // 26 is the length of the searched text including its last space. If no newline follows, the
      // count stays huge and substr stops at the end of the text.
      const std::string value = timezoneTrim(config->substr(at + 26, config->find('\n', at) - at - 26));
      // A value in another form, for instance one edited by hand, is reported as "auto".
      if (validBufferPoolSize(value)) out.bufferPoolSize = value;
    }
  }
  return out;
}

// Expects settings already checked by the caller; only the comparison with the host's memory is
// made here.
Result<void> UpdateTimezoneSettings(const TimezoneSettings& in) {
  if (devMode()) {
    log::stdoutLine(
        fmt::format("[MOCK] Setting system & MariaDB timezone to: {} (strictMode: {}, bufferPool: {}, "
                    "maxConn: {})",
                    in.timezone, in.strictMode, in.bufferPoolSize, in.maxConnections));
    return {};
  }
  const ServerAdminSettings s = serverAdminSettings();
  if (const std::uint64_t pool = bufferPoolBytes(in.bufferPoolSize); pool > 0) {
    const std::uint64_t memory = timezoneMemoryBytes(s.meminfo);
    // Refused before the first change is made. When the memory size is unknown (0), the comparison
    // is skipped.
    if (memory > 0 && pool > memory) return badInput("Buffer pool size exceeds the server's memory");
  }
  TRY(timezoneSetHostZone(s, in.timezone));
  // Must precede SetMariaDBGlobals, because MariaDB rejects a named zone that its tables lack.
  TRY(timezoneEnsureZoneTables(s, in.timezone));
  TRY(SetMariaDBGlobals(in.timezone, in.strictMode ? kTimezoneStrictSQLMode : kTimezoneLooseSQLMode,
                        bufferPoolBytes(in.bufferPoolSize), in.maxConnections));
  // Read before the file is replaced, since kept settings are copied from it. The file is written
  // last, once the running server has accepted the values.
  const std::optional<std::string> previous = TRY(readServiceFile(s.mariadbConfig));
  TRY(makeDirectories(std::filesystem::path(s.mariadbConfig).parent_path().string(), 0755));
  TRY(writeFileAtomic(s.mariadbConfig, timezoneMariaDBConfig(in, previous.value_or(std::string())), 0644));
  return {};
}

}  // namespace korvel::system
