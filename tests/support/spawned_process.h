// Integration harness: long-running programs (servers) started by a test as its children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::testing {

// Full path of a program on the panel's clean search path (servers live in /usr/sbin, which the
// test's own PATH may lack, and execv does not search); the name itself when none is found.
std::string findProgram(std::string_view name);

// The command lines (arguments joined by blanks) of the live processes whose real user is uid.
std::vector<std::string> commandLinesOf(uid_t uid);

// A program started as a child of the test in a process group of its own, output into a file;
// stopped by its process id (SIGTERM, then SIGKILL after the grace time) when it goes away.
class SpawnedProcess {
 public:
  static Result<std::unique_ptr<SpawnedProcess>> Start(const std::vector<std::string>& argv,
                                                       const std::filesystem::path& outputFile);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  pid_t pid() const { return pid_; }
  // True while the child has not ended.
  bool running();
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  SpawnedProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace korvel::testing
