// Process-wide folders fixed by start-up before any other task runs, only read afterwards.
#pragma once

#include <string>

namespace korvel::config {

// The panel data directory: the folder of the panel database ("./data" until start-up sets it).
const std::string& dataDir();
// Base folder of the accounts' homes ("/home" until start-up sets it).
const std::string& homeBase();

void setDataDir(std::string dir);
void setHomeBase(std::string dir);

}  // namespace korvel::config
