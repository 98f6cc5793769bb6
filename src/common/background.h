// Work that goes on after the request or tick that started it: one place that names the thread
// and keeps whatever the work throws from ending the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvel {

// Hands the text of whatever the task threw to the caller, which records it where its user
// looks (a run row, a restore's "Crashed" step, the log).
using BackgroundCrash = std::function<void(std::string_view what)>;

// Runs body; an exception it throws goes to onCrash as its what(), anything else as
// unknownCrash. Nothing escapes, not even from onCrash: a background thread has no caller
// left to catch it, and an escaping exception would end the whole panel.
void runGuarded(const std::function<void()>& body, const BackgroundCrash& onCrash,
                std::string_view unknownCrash = "unknown exception") noexcept;

// Runs body guarded as above on a detached thread named `name` (cut to the 15 characters
// the kernel keeps), so a listing of the process's threads tells what each is. Without
// onCrash a crash is dropped: the body keeps its own record. Throws std::system_error when no
// thread can be started, as std::thread does; the task has not run then.
void startBackgroundTask(std::string name, std::function<void()> body, BackgroundCrash onCrash = nullptr,
                         std::string unknownCrash = "unknown exception");

}  // namespace korvel
