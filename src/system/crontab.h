// The crontab of an account's system user. Every reader and writer (suspension, the cron API,
// backups and restores) goes through these three functions, which hold one lock per user, so a
// read-change-write of one caller is never interleaved with another's.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::system {

// The user's crontab text; "" when the user has none ("no crontab for <user>"). Any other failure
// of crontab -l is an error, never an empty crontab. Development form: the text kept in
// <dataDir>/crontabs/<user>, or a fixed stand-in crontab with one job when the user never saved one.
Result<std::string> readCrontab(std::string_view username);

// Replaces the user's crontab with text (a final line feed is added when missing: Debian's
// crontab refuses text without one). Empty text removes the crontab. Development form: prints
// "[MOCK] Saved crontab for <user>:" and the text, and keeps the text in <dataDir>/crontabs/<user>.
Result<void> saveCrontab(std::string_view username, std::string_view text);

// Removes the user's crontab, live or kept aside by a suspension (account deletion).
Result<void> forgetCrontab(std::string_view username);

// Takes the user's crontab out of service (suspend) or brings it back: the text is kept aside in
// the panel's data directory while suspended and put back on resume. No result: the caller
// relies on nothing; failures are logged as "Warning: ..." lines. While the text is kept aside,
// readCrontab and saveCrontab read and write the kept text, so nothing saved during the
// suspension runs before the resume. Development form: nothing.
void setCrontabSuspended(std::string_view username, bool suspend);

// The lock of one user's crontab, for callers that read, change and write it as one step (they
// then call the *Locked forms below while holding it).
std::mutex& crontabLock(std::string_view username);
Result<std::string> readCrontabLocked(std::string_view username);
Result<void> saveCrontabLocked(std::string_view username, std::string_view text);

// Process-wide settings of the crontab operations: start-up leaves the defaults; tests point the
// program at a stand-in. Set them before other threads use the operations.
struct CrontabSettings {
  std::string program = "crontab";  // Debian's crontab (package cron), found on the clean PATH
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};
CrontabSettings crontabSettings();
void setCrontabSettings(CrontabSettings settings);

}  // namespace korvel::system
