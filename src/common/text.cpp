/*
 * Cuts text into views at a separator, copying no characters; lines builds on split and corrects
 * its last piece.
 */
#include "common/text.h"

namespace korvel::text {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out = split(text, '\n');
  // split gives at least one piece, so back() is valid. One piece at most goes: "a\n\n" keeps "a"
  // and "".
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace korvel::text
