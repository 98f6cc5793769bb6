// The one owner of a test's temporary folder: a fresh folder "<prefix>XXXXXX" (mkdtemp, mode
// 0700) under the system's temporary folder, removed with everything in it when the owner goes.
// Movable, so a fixture can hold one and a harness can make it when it starts.
//
//   korvel::testing::TempDir dir("korvel-nginx-");
//   writeText(dir.path() / "site.conf", text);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::testing {

class TempDir {
 public:
  TempDir() = default;  // holds no folder; a made one can be moved in
  // Throws std::runtime_error when the folder cannot be made. parent: where it goes instead of
  // the temporary folder (a short path, for socket names that must fit sun_path).
  explicit TempDir(std::string_view prefix, const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace korvel::testing
