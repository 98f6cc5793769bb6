// What the command-line tasks print. Results and "error:" lines go to standard output, usage
// texts to standard error. Both are written straight to their descriptors, one write per call,
// so that they keep their order with the audit lines, which take the same road.
#pragma once

#include <string_view>

namespace korvel::cli {

// Writes the text and a line end on standard output.
void printLine(std::string_view text);

// Writes "error: " and the message as one line on standard output.
void printError(std::string_view message);

// Writes the text on standard output without a line end (a question on the same line as the
// answer).
void printPrompt(std::string_view text);

// Writes the text unchanged on standard error (usage texts carry their own line ends).
void printUsage(std::string_view text);

}  // namespace korvel::cli
