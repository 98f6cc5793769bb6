// A throw-away system user that can log in over SSH with a password, for the SFTP tests: its home
// lies in a fresh temporary folder that others may enter (sshd checks the path to the home). The
// user and the folder go when the object does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class LoginUser {
 public:
  LoginUser() = default;
  LoginUser(const LoginUser&) = delete;
  LoginUser& operator=(const LoginUser&) = delete;
  ~LoginUser();

  // Makes "<prefix><6 digits>" with the home <temp>/<folderTag>-XXXXXX/home, owned by the user.
  // Needs root.
  Result<void> make(std::string_view prefix, std::string_view folderTag, const std::string& password);

  const std::string& name() const { return name_; }
  const std::filesystem::path& base() const { return base_.path(); }
  std::filesystem::path home() const { return base_.path() / "home"; }

 private:
  std::string name_;
  TempDir base_;
  bool made_ = false;
};

}  // namespace korvel::testing
