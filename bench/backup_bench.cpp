// Driver for bench/backup: builds the sealed backup archive of one account the way a backup run
// does, or makes the account it is measured on.
//   backup_bench make-account <site> <dump.sql> <megabytes>
//       a hosting-shaped account: PHP-like text files (30%), incompressible media (40%) under
//       <site>, and a SQL dump of INSERT lines (30%) in <dump.sql>
//   backup_bench build <home base> <user> <site> <dump.sql> <data dir> [workers]
//       BuildBackup of <site> as <user> (a real account user whose home is <home base>/<user>),
//       with one database whose dump is <dump.sql> (mysqldump replaced by cat); prints the
//       archive's size and the largest the scratch folder got while building
// The data is deterministic, so runs on different days measure the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/archive.h"
#include "bench/bench_random.h"
#include "common/fd_io.h"
#include "config/config.h"
#include "config/paths.h"
#include "system/host_form.h"
#include "system/mariadb.h"

namespace {

namespace fs = std::filesystem;

using korvel::bench::BenchRandom;

// backupBenchText draws from this list by index, so adding, removing or reordering words changes
// the generated data. No word holds a single quote, which keeps the quoted values of the SQL rows
// whole.
constexpr std::array<std::string_view, 24> kBackupBenchWords = {
    "function", "return", "$this",   "array", "foreach",    "echo", "public",   "static",
    "$post",    "$query", "string",  "null",  "if",         "else", "isset",    "$value",
    "=>",       "class",  "private", "new",   "get_option", "true", "esc_html", "sprintf"};

// An open or write that fails gives false, while a parent folder that can't be created throws from
// create_directories.
bool backupBenchWrite(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = korvel::writeAll(fd, bytes).has_value();
  ::close(fd);
  return ok;
}

// Adds whole lines until the size is reached, so the result is at least `bytes` long and usually a
// little over. Callers therefore count the returned size, not the one they asked for.
std::string backupBenchText(BenchRandom& random, std::uint64_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  while (text.size() < bytes) {
    text.append(random.below(4) * 2, ' ');
    const std::uint64_t words = 3 + random.below(10);
    for (std::uint64_t w = 0; w < words; ++w) {
      text += kBackupBenchWords[random.below(kBackupBenchWords.size())];
      // About one word in five has a number directly behind it, as in array4711, which varies text
      // made from only 24 words.
      text += random.below(5) == 0 ? std::to_string(random.below(100000)) + " " : " ";
    }
    text += ";\n";
  }
  return text;
}

std::string backupBenchNoise(BenchRandom& random, std::uint64_t bytes) {
  std::string out(bytes, '\0');
  // Only full 8-byte steps are filled. For 20 bytes the loop writes at 0 and 8 and stops at 16, so
  // the last 4 stay zero.
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t v = random.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

int makeAccount(const fs::path& site, const fs::path& dump, std::uint64_t megabytes) {
  // One generator with a fixed seed serves all three parts in turn, so an extra draw or a changed
  // size in one part also changes everything generated after it.
  BenchRandom random(11);
  const std::uint64_t total = megabytes << 20;
  std::uint64_t written = 0;
  for (std::uint64_t index = 0; written < total * 3 / 10; ++index) {
    // One file in ten on average is 64 KiB to just under 320 KiB; the others are 512 to 16895
    // bytes.
    const std::uint64_t size = random.below(10) == 0 ? 64 * 1024 + random.below(256 * 1024) : 512 + random.below(16384);
    const std::string text = backupBenchText(random, size);
    // A hundred files share a folder: index 250 becomes module2/file250.php.
    const fs::path file =
        site / "app" / ("module" + std::to_string(index / 100)) / ("file" + std::to_string(index) + ".php");
    if (!backupBenchWrite(file, text)) return std::perror(file.c_str()), 1;
    written += text.size();
  }
  // `written` carries on from the text files, so the limit of 7/10 leaves 4/10 for media. The
  // first file is already 24 MiB: with 10 megabytes asked for, it alone passes the total and the
  // dump gets no rows.
  for (std::uint64_t index = 0; written < total * 7 / 10; ++index) {
    // A few large videos and many pictures.
    const std::uint64_t size = index % 20 == 0 ? (24U << 20U) : 100 * 1024 + random.below(900 * 1024);
    const fs::path file =
        site / "uploads" / ("2024-" + std::to_string(1 + index % 12)) / ("media" + std::to_string(index) + ".jpg");
    if (!backupBenchWrite(file, backupBenchNoise(random, size))) return std::perror(file.c_str()), 1;
    written += size;
  }
  std::string sql = "-- dump\nCREATE TABLE `posts` (`id` int, `title` text, `body` text);\n";
  // The whole dump is held in memory until it is written, and its growing size counts towards the
  // total.
  for (std::uint64_t row = 0; written + sql.size() < total; ++row) {
    sql += "INSERT INTO `posts` VALUES (" + std::to_string(row) + ",'" + backupBenchText(random, 40) + "','" +
           backupBenchText(random, 200) + "');\n";
  }
  if (!backupBenchWrite(dump, sql)) return std::perror(dump.c_str()), 1;
  return 0;
}

// Sums the allocated disk space of the folder's direct entries, without descending into
// subfolders. A folder that can't be opened counts as 0.
std::uint64_t backupBenchFolderBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  // The error_code forms keep a folder that changes during the build from throwing, which in the
  // watcher thread would end the program.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    // An entry deleted between the listing and lstat is skipped. st_blocks counts units of 512
    // bytes.
    if (::lstat(it->path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  return total;
}

int build(const std::string& homeBase, const std::string& user, const std::string& site, const std::string& dump,
          const std::string& dataDir, unsigned workers) {
  korvel::config::setHomeBase(homeBase);
  korvel::config::setDataDir(dataDir);
  korvel::system::decideHostForm();
  korvel::backup::setBackupBuildWorkers(workers);
  const fs::path standIn = fs::path(dataDir) / "mysqldump-standin";
  // The script ignores its arguments, so whatever options the dump program is given, the output is
  // the prepared file.
  if (!backupBenchWrite(standIn, "#!/bin/sh\nexec cat '" + dump + "'\n")) return std::perror(standIn.c_str()), 1;
  // The file was created with mode 0644 and can't be run as a program until the execute bits are
  // set.
  fs::permissions(standIn, fs::perms(0755));
  korvel::system::MySQLClient client;
  client.dumpProgram = standIn.string();
  korvel::system::SetMySQLClient(client);

  const fs::path scratch = korvel::config::PrivateTmpDir();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{0};
  // Looks every 20 ms, so a shorter peak between two looks can be missed. The thread uses this
  // function's locals by reference and must be joined before they go away.
  std::thread watcher([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), backupBenchFolderBytes(scratch));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto built = korvel::backup::BuildBackup(user, site, user + "_bench_1700000000", {user + "_db"}, R"({"format":2})");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Takes in what the folder holds when the build returns; the time has already been taken, so
  // this look isn't part of it.
  peak = std::max(peak.load(), backupBenchFolderBytes(scratch));
  // Must come before the join, which would otherwise wait forever, and both come before the early
  // return on failure.
  done = true;
  watcher.join();
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
    return 1;
  }
  struct stat info {};
  ::stat(built->archivePath.c_str(), &info);
  // This is the file's length, while the scratch figure counts allocated blocks, so the two can
  // differ slightly even for the same file.
  const auto archive = static_cast<std::uint64_t>(info.st_size);
  std::printf("seconds=%.3f archive_bytes=%llu peak_scratch_bytes=%llu\n", seconds,
              static_cast<unsigned long long>(archive), static_cast<unsigned long long>(peak.load()));
  ::unlink(built->archivePath.c_str());
  ::unlink(built->metadataPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make-account") return makeAccount(args[1], args[2], std::stoull(args[3]));
  if ((args.size() == 6 || args.size() == 7) && args[0] == "build") {
    // Without the last argument, 0 is handed to setBackupBuildWorkers.
    const unsigned workers = args.size() == 7 ? static_cast<unsigned>(std::stoul(args[6])) : 0;
    return build(args[1], args[2], args[3], args[4], args[5], workers);
  }
  std::fprintf(stderr,
               "usage: backup_bench make-account <site> <dump.sql> <megabytes>\n"
               "       backup_bench build <home base> <user> <site> <dump.sql> <data dir> [workers]\n");
  return 2;
}
