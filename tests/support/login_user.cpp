#include "support/login_user.h"

#include <sys/stat.h>

#include <chrono>
#include <random>

#include "support/nginx_server.h"
#include "system/process.h"

namespace korvel::testing {

namespace fs = std::filesystem;

LoginUser::~LoginUser() {
  if (made_) (void)runUserTool("userdel", {"-f", name_});  // even while an sshd child still exits
}

Result<void> LoginUser::make(std::string_view prefix, std::string_view folderTag, const std::string& password) {
  std::random_device device;
  name_ = std::string(prefix) + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
  base_ = TempDir(std::string(folderTag) + "-");
  ::chmod(base_.path().c_str(), 0755);
  TRY_VOID(runUserTool("useradd", {"-M", "-U", "-d", home().string(), "-s", "/bin/sh", name_}));
  made_ = true;
  fs::create_directories(home());
  TRY_VOID(runUserTool("chown", {name_ + ":" + name_, home().string()}));
  // Without PAM, sshd refuses even a key log-in to a user whose password is locked ("!").
  system::Command chpasswd;
  chpasswd.program = "chpasswd";
  chpasswd.stdinData = name_ + ":" + password + "\n";
  chpasswd.timeout = std::chrono::seconds(30);
  if (!system::runProcess(chpasswd).ok()) return internal("chpasswd failed for " + name_);
  return {};
}

}  // namespace korvel::testing
