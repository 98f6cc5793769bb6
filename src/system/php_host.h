// The host's PHP beyond the pools: the one global php.ini (read, and saved under a check with a
// restart of PHP-FPM that puts the old text back on any failure), whether a PHP version is
// already on the host, and the package installation of a further version.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

// The text a missing php.ini of the development form starts with (102 bytes).
inline constexpr std::string_view kMockPHPIni =
    "; Mock php.ini configuration file\nmemory_limit = 512M\nupload_max_filesize = 128M\npost_max_size = 128M\n";

// The global php.ini: "./data/php.ini" (relative to the working folder) in the development form;
// on a Linux host the php.ini of the host's own PHP-FPM (Debian: /etc/php/<v>/fpm/php.ini of the
// layout found at start, else /etc/php.ini), below PHPFPMSettings::hostRoot.
std::string PHPIniPath();

// Reads php.ini; in the development form a missing file is first created with kMockPHPIni (0644;
// a failure of that write is ignored). Errors carry the reason only ("open ...: ...").
Result<std::string> ReadPHPIni();

// Replaces php.ini with text (0644, atomically). Linux form: the new file is checked by the host's
// php-fpm ("-t" with this php.ini; a line PHP prints about a faulty ini counts as a failure)
// and the host's PHP-FPM service restarted; when either fails the previous text is put back and
// the error says so with PHP's message. Development form: prints the "[MOCK]" line.
Result<void> SavePHPIni(std::string_view text);

// Whether the host already has the PHP version (one of SupportedPHPVersions): in the
// development form "8.1" alone; on a Linux host when the pool folder of the version's layout
// (fpmFor: Debian's, the host's own included, or Remi's) exists.
bool checkPHPSystemInstalled(std::string_view version);

// How further PHP versions are installed. The default is the Remi packages through dnf (the
// layout the pools use); a host without dnf cannot install them. Tests replace the command.
struct PHPInstallerSettings {
  // The program and arguments that install a version; "{v}" in an argument becomes the compact
  // version ("82"). Empty: the default above.
  std::vector<std::string> command;
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
};
PHPInstallerSettings phpInstallerSettings();
void setPHPInstallerSettings(PHPInstallerSettings settings);

// Installs the version's PHP-FPM (Linux form), checks that the host then has it and sets its
// service to start at boot. The error's sentence is the installer's output (its tail when long)
// for the installer's error log. The development form waits five seconds and succeeds.
Result<void> InstallPHPVersion(std::string_view version);

}  // namespace korvel::system
