// Which form of the host operations runs: the Linux form changes the host; the development form
// (any OS but Linux, or TERVANE_DEV_MODE=1) prints what it would do and keeps files under ./data.
// Decided once at start-up, before any other thread exists.
#pragma once

namespace korvel::system {

// True when the development form runs.
bool devMode();

// Reads TERVANE_DEV_MODE and the OS and fixes the form for the rest of the process.
void decideHostForm();

// For tests: force one form.
void setDevModeForTesting(bool dev);

}  // namespace korvel::system
