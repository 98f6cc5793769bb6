// The text of HTTP/1.1 on the wire that needs no socket: checking a request head before its body
// is read, and writing the head of an answer. Kept apart from the Beast code so that the rules
// can be read (and compiled) on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace korvel::http::wire {

// How often framing fields appeared in a request head, counted while it was parsed.
struct HeadCounts {
  int host = 0;
  int contentLength = 0;
  int transferEncoding = 0;
};

// Why a request head is answered with an error and the connection closed.
struct Refusal {
  int status = 400;
  std::string_view message;
};

// Checks a parsed head (method, target, version and fields set) and fills the path and query
// from the target. nullopt: the request may go on; `expectContinue` then tells whether the
// client waits for a 100 Continue before sending its body.
std::optional<Refusal> checkHead(Request& request, const HeadCounts& counts, bool& expectContinue);

// The path, raw path and query of a request target; false for a target we do not serve.
bool parseTarget(Request& request);

// Writes the status line and fields of an answer into `out` (replacing what it held).
// `contentLength` and `chunked` are the framing the server chose; `close` ends the connection.
void writeHead(std::string& out, const Response& response, unsigned requestVersion,
               std::optional<std::uint64_t> contentLength, bool chunked, bool close);

bool statusHasBody(int status);

// {"error": message} as an answer body.
std::string errorJson(std::string_view message);

// Appends "<size in hex>\r\n" for a chunk of that size.
void appendChunkSize(std::string& out, std::size_t size);

}  // namespace korvel::http::wire
