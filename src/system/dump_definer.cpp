#include "system/dump_definer.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace korvel::system {
namespace {

constexpr std::string_view kDefinerSelf = "CURRENT_USER";
// Enough of a line's end to see any delimiter a dump sets after trailing blanks.
constexpr std::size_t kDefinerTailBytes = 64;

bool definerBlank(char c) { return c == ' ' || c == '\t'; }
bool definerWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

// A cursor over one head line that reads the few tokens of a CREATE head.
class DefinerCursor {
 public:
  explicit DefinerCursor(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  void blanks() {
    while (!atEnd() && definerBlank(text_[pos_])) ++pos_;
  }
  bool literal(std::string_view s) {
    if (!text_.substr(pos_).starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }
  // A key word in any case, not followed by a letter of a longer word.
  bool keyword(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text_[pos_ + i])) != word[i]) return false;
    }
    const std::size_t after = pos_ + word.size();
    if (after < text_.size() && definerWordChar(text_[after])) return false;
    pos_ = after;
    return true;
  }
  // "/*!" and its optional version number, as mysqldump opens versioned comments.
  bool versionOpen() {
    if (!literal("/*!")) return false;
    while (!atEnd() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0) ++pos_;
    blanks();
    return true;
  }
  bool word() {
    const std::size_t start = pos_;
    while (!atEnd() && definerWordChar(text_[pos_])) ++pos_;
    return pos_ > start;
  }
  // One part of an account name: a bare word, or a name in backquotes or quotes with its quote
  // doubled inside. Backslashes inside quotes mean different things under different SQL modes,
  // so such a name is not read.
  bool namePart() {
    const char quote = peek();
    if (quote != '`' && quote != '\'' && quote != '"') return word();
    std::size_t at = pos_ + 1;
    for (;;) {
      const std::size_t close = text_.find(quote, at);
      if (close == std::string_view::npos) return false;
      if (quote != '`' && text_.substr(pos_, close - pos_).find('\\') != std::string_view::npos) return false;
      if (close + 1 < text_.size() && text_[close + 1] == quote) {
        at = close + 2;
        continue;
      }
      pos_ = close + 1;
      return true;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The optional clauses a CREATE head may have before DEFINER.
bool definerSkipClauses(DefinerCursor& c) {
  if (c.keyword("OR")) {
    c.blanks();
    if (!c.keyword("REPLACE")) return false;
    c.blanks();
  }
  if (c.keyword("ALGORITHM")) {
    c.blanks();
    if (!c.literal("=")) return false;
    c.blanks();
    if (!c.word()) return false;
    c.blanks();
  }
  return true;
}

// Moves the cursor to the DEFINER key word of a head that begins a statement.
bool definerFindInStatementHead(DefinerCursor& c) {
  const bool versioned = c.versionOpen();
  if (!c.keyword("CREATE")) return false;
  c.blanks();
  if (versioned && c.literal("*/")) {
    c.blanks();
    return c.versionOpen();
  }
  return definerSkipClauses(c);
}

// Where the account name of the DEFINER clause at the cursor lies, as [begin, end).
std::optional<std::pair<std::size_t, std::size_t>> definerValue(DefinerCursor& c, bool complete) {
  if (!c.keyword("DEFINER")) return std::nullopt;
  c.blanks();
  if (!c.literal("=")) return std::nullopt;
  c.blanks();
  const std::size_t begin = c.pos();
  if (!c.namePart()) return std::nullopt;
  if (c.peek() == '@') {
    c.literal("@");
    if (!c.namePart()) return std::nullopt;
  }
  const std::size_t end = c.pos();
  // The name must end where the clause does; a head cut short may hold only part of it.
  if (c.atEnd()) {
    if (!complete) return std::nullopt;
  } else if (const char next = c.peek(); !definerBlank(next) && next != '*' && next != '\r') {
    return std::nullopt;
  }
  return std::make_pair(begin, end);
}

// "/*!NNNNN CREATE ..." that is not "/*!NNNNN CREATE*/": a view whose definer mysqldump writes on
// the next line.
bool definerOpensView(std::string_view head) {
  DefinerCursor c(head);
  if (!c.versionOpen() || !c.keyword("CREATE")) return false;
  c.blanks();
  return !c.literal("*/");
}

std::string_view definerTrimLeft(std::string_view s) {
  while (!s.empty() && (definerBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  return s;
}
std::string_view definerTrimRight(std::string_view s) {
  while (!s.empty() && (definerBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lines that do not begin a statement themselves: blank and comment lines, and the sandbox
// command MariaDB's dump writes first.
bool definerNeutralLine(std::string_view head) {
  const std::string_view s = definerTrimLeft(head);
  return s.empty() || s.starts_with("--") || s.starts_with("#") || s.starts_with("/*M!999999");
}

// The new delimiter of a "DELIMITER x" line, or nothing.
std::optional<std::string> definerDelimiterCommand(std::string_view line) {
  DefinerCursor c(line);
  if (!c.keyword("DELIMITER") || !definerBlank(c.peek())) return std::nullopt;
  std::string_view rest = definerTrimLeft(line.substr(c.pos()));
  rest = rest.substr(0, std::min(rest.find_first_of(" \t\r"), rest.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::string rewriteDefinerHead(std::string_view head, bool statementStart, bool afterViewHead, bool complete) {
  DefinerCursor c(head);
  bool found = false;
  if (statementStart) {
    found = definerFindInStatementHead(c);
  } else if (afterViewHead) {
    found = c.versionOpen();
  }
  if (!found) return std::string(head);
  const auto value = definerValue(c, complete);
  if (!value) return std::string(head);
  std::string out(head.substr(0, value->first));
  out += kDefinerSelf;
  out += head.substr(value->second);
  return out;
}

std::string DumpDefinerFilter::feed(std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + head_.size() + kDefinerSelf.size());
  while (!piece.empty()) {
    const std::size_t newline = piece.find('\n');
    std::string_view part = piece.substr(0, newline);
    if (!headTaken_) {
      const std::size_t take = std::min(kHeadBytes - head_.size(), part.size());
      head_.append(part.substr(0, take));
      part.remove_prefix(take);
      if (head_.size() >= kHeadBytes || newline != std::string_view::npos) {
        takeHead(out, newline != std::string_view::npos && part.empty());
      }
    }
    if (headTaken_ && !part.empty()) {
      out.append(part);
      tail_.append(part.substr(part.size() - std::min(part.size(), kDefinerTailBytes)));
      if (tail_.size() > 2 * kDefinerTailBytes) tail_.erase(0, tail_.size() - kDefinerTailBytes);
    }
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    endLine();
    piece.remove_prefix(newline + 1);
  }
  return out;
}

std::string DumpDefinerFilter::finish() {
  std::string out;
  if (!headTaken_ && !head_.empty()) takeHead(out, true);
  endLine();
  return out;
}

void DumpDefinerFilter::takeHead(std::string& out, bool lineComplete) {
  lineIsNeutral_ = false;
  lineIsViewHead_ = false;
  if (statementStart_) {
    lineIsNeutral_ = definerNeutralLine(head_);
    if (lineComplete) {
      if (std::optional<std::string> delimiter = definerDelimiterCommand(head_)) {
        delimiter_ = std::move(*delimiter);
        lineIsNeutral_ = true;
      }
    }
    lineIsViewHead_ = definerOpensView(head_);
  }
  out += rewriteDefinerHead(head_, statementStart_, viewHead_, lineComplete);
  tail_ = head_.substr(head_.size() - std::min(head_.size(), kDefinerTailBytes));
  head_.clear();
  headTaken_ = true;
}

void DumpDefinerFilter::endLine() {
  const bool ends = definerTrimRight(tail_).ends_with(delimiter_);
  if (!lineIsNeutral_) statementStart_ = ends;
  viewHead_ = lineIsViewHead_ && !ends;
  headTaken_ = false;
  head_.clear();
  tail_.clear();
  lineIsNeutral_ = false;
  lineIsViewHead_ = false;
}

}  // namespace korvel::system
