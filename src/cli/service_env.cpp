#include "cli/service_env.h"

#include <cstdlib>
#include <optional>

#include "system/process.h"

namespace korvel::cli {
namespace {

using namespace std::chrono_literals;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one word starting at pos (not at a blank); nothing when a quote is left open. pos ends
// after the word.
class WordReader {
 public:
  WordReader(std::string_view text, std::size_t& pos) : text_(text), pos_(pos) {}

  std::optional<std::string> read() {
    std::string word;
    while (pos_ < text_.size() && !isBlank(text_[pos_])) {
      const char c = text_[pos_];
      bool closed = true;
      if (c == '"') {
        ++pos_;
        closed = doubleQuoted(word);
      } else if (c == '\'') {
        ++pos_;
        closed = singleQuoted(word);
      } else if (c == '$' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
        pos_ += 2;
        closed = cQuoted(word);
      } else if (c == '\\' && pos_ + 1 < text_.size()) {
        word += text_[pos_ + 1];
        pos_ += 2;
      } else {
        word += c;
        ++pos_;
      }
      if (!closed) {
        // Everything after an open quote belongs to it: nothing more can be read safely.
        pos_ = text_.size();
        return std::nullopt;
      }
    }
    return word;
  }

 private:
  // Inside double quotes a backslash escapes only ", \, `, $ and a line end, as in the shell.
  bool doubleQuoted(std::string& word) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\' && pos_ < text_.size()) {
        const char next = text_[pos_];
        if (next == '"' || next == '\\' || next == '`' || next == '$') {
          word += next;
          ++pos_;
          continue;
        }
        if (next == '\n') {
          ++pos_;
          continue;
        }
      }
      word += c;
    }
    return false;
  }

  bool singleQuoted(std::string& word) {
    const std::size_t end = text_.find('\'', pos_);
    if (end == std::string_view::npos) return false;
    word.append(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return true;
  }

  // $'...' with C escapes, which systemd uses for values holding control characters.
  bool cQuoted(std::string& word) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\'') return true;
      if (c != '\\' || pos_ >= text_.size()) {
        word += c;
        continue;
      }
      const char e = text_[pos_++];
      switch (e) {
        case 'a':
          word += '\a';
          break;
        case 'b':
          word += '\b';
          break;
        case 'e':
          word += '\x1b';
          break;
        case 'f':
          word += '\f';
          break;
        case 'n':
          word += '\n';
          break;
        case 'r':
          word += '\r';
          break;
        case 't':
          word += '\t';
          break;
        case 'v':
          word += '\v';
          break;
        case 'x':
          word += static_cast<char>(digits(16, 2));
          break;
        default:
          if (e >= '0' && e <= '7') {
            --pos_;
            word += static_cast<char>(digits(8, 3));
          } else {
            word += e;
          }
      }
    }
    return false;
  }

  // Up to `most` digits of the base at pos.
  int digits(int base, int most) {
    int value = 0;
    for (int n = 0; n < most && pos_ < text_.size(); ++n) {
      const int d = hexValue(text_[pos_]);
      if (d < 0 || d >= base) break;
      value = value * base + d;
      ++pos_;
    }
    return value & 0xff;
  }

  std::string_view text_;
  std::size_t& pos_;
};

}  // namespace

std::vector<std::string> splitServiceEnvironment(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (isBlank(text[pos])) {
      ++pos;
      continue;
    }
    if (auto word = WordReader(text, pos).read()) words.push_back(std::move(*word));
  }
  return words;
}

void importServiceSettings(const std::vector<std::string>& assignments) {
  constexpr std::string_view kPrefix = "TERVANE_";
  for (const std::string& assignment : assignments) {
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = assignment.substr(0, eq);
    if (!name.starts_with(kPrefix)) continue;
    const char* current = std::getenv(name.c_str());
    if (current != nullptr && *current != '\0') continue;
    // A value the environment cannot hold (a NUL byte) or a failing setenv leaves the variable
    // as it was; the configuration then uses its default.
    ::setenv(name.c_str(), assignment.c_str() + eq + 1, 1);
  }
}

void loadServiceEnv() {
  system::Command command;
  command.program = "systemctl";
  command.args = {"show", "-p", "Environment", "--value", "korvel"};
  // The administrator's own search path finds the systemctl they would run by hand.
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    command.env.push_back(std::string("PATH=") + path);
  }
  command.separateStdout = true;
  command.timeout = 30s;
  const system::ProcessResult result = system::runProcess(command);
  if (!result.ok()) return;
  importServiceSettings(splitServiceEnvironment(result.stdoutText));
}

}  // namespace korvel::cli
