// WordPress for a site: the release archive fetched from WordPress's own host and checked against
// the checksum that host publishes, the salts and the wp-config.php written from the release's
// sample, the database settings read back from a site's wp-config.php, and the unpacking of the
// release into a site's folder (wp_archive.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "system/files.h"

namespace korvel::system {

// How the release is fetched and WP-CLI run. Start-up leaves the defaults; tests point the base
// URL and the CA file at a local HTTPS server and the program at a stand-in.
struct WordPressSettings {
  // The release is "<baseURL>/latest.tar.gz", its SHA-1 "<baseURL>/latest.tar.gz.sha1".
  std::string baseURL = "https://wordpress.org";
  std::string caFile;  // empty: the host's certificate authorities
  std::uint64_t maxArchiveBytes = std::uint64_t{64} << 20;
  std::chrono::seconds downloadTimeout{300};
  std::string wpProgram = "wp";
  std::chrono::milliseconds wpTimeout{std::chrono::minutes(10)};
};
WordPressSettings wordPressSettings();
void setWordPressSettings(WordPressSettings settings);

// The release archive in an unnamed file of the data folder (gone when the descriptor closes),
// read back from its start: fetched over HTTPS with certificate checks, no redirects, size and
// time caps, and matched against the published SHA-1. The development form always fails with
// "WordPress install is only available on the server".
Result<FileDescriptor> downloadWordPress();

// The SHA-1 of bytes as 40 lower-case hex digits (the form the release host publishes).
std::string sha1Hex(std::string_view bytes);

// Eight salts of 64 characters, each byte of the cryptographic random source taken modulo 88 as
// an index into the salt alphabet. Fails only when the random source fails.
Result<std::array<std::string, 8>> wpSalts();

// The site's database settings for wp-config.php.
struct WPConfigValues {
  std::string dbName;
  std::string dbUser;
  std::string dbPassword;
  std::array<std::string, 8> salts;
};

// wp-config.php from the release's sample: the first 'database_name_here', 'username_here' and
// 'password_here' replaced by the values, the 'put your unique phrase here' placeholders by the
// salts in order (all as PHP single-quoted literals), and the panel's three lines inserted before
// the "That's all, stop editing!" comment (a sample without it gets none).
std::string renderWPConfig(std::string_view sample, const WPConfigValues& values);

// Nothing when the downloaded release is an open regular file; "the release archive is not a
// regular file" otherwise.
Result<void> CheckReleaseArchive(int archiveFd);

// The site's files, written with the caller's identity (the installer runs it as the account's
// user): the release read from archiveFd unpacked into root (a folder of the user's home, made
// 0750 when missing), wp-config.php rendered from the release's sample and left 0600 even where a
// file of that name was there before, then the panel's plugins in wp-content/plugins (0755).
// Stops at the first error.
Result<void> SetUpWordPressFiles(const std::string& username, const std::string& root, int archiveFd,
                                 const WPConfigValues& values);

// The lines the panel adds to wp-config.php (198 bytes).
extern const std::string_view kWPConfigExtraLines;

// The database name and user that a wp-config.php defines (a later define wins); either empty
// when not found.
std::pair<std::string, std::string> extractWPDBDetails(std::string_view config);

}  // namespace korvel::system
