#include "config/paths.h"

#include <utility>

namespace korvel::config {
namespace {

// Written by start-up before other threads exist (and by tests), then only read.
std::string& dataDirValue() {
  static std::string value = "./data";
  return value;
}
std::string& homeBaseValue() {
  static std::string value = "/home";
  return value;
}

}  // namespace

const std::string& dataDir() { return dataDirValue(); }
const std::string& homeBase() { return homeBaseValue(); }
void setDataDir(std::string dir) { dataDirValue() = std::move(dir); }
void setHomeBase(std::string dir) { homeBaseValue() = std::move(dir); }

}  // namespace korvel::config
