// Whole-file reads and writes for tests (test data only: no link or mode checks).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel::testing {

// The file's bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes that look random and differ by seed, the same on every run.
inline std::string noiseBytes(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  unsigned state = seed * 2654435761U + 7;
  for (char& c : text) {
    state = state * 1103515245U + 12345U;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

// Writes the text, creating missing parent folders.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvel::testing
