// Requests built in memory for code that takes an http::Request (router, middleware, static
// files), and the text of the answers it gives.
#pragma once

#include <string>

#include "http/message.h"

namespace korvel::testing {

// A request as the server hands it over: target split into path and query, path decoded,
// peer 192.0.2.10, Host panel.local:1999.
http::Request makeRequest(std::string method, std::string target);

// The body of an answer held in memory; "<not text>" for a file or stream body.
std::string bodyOf(const http::Response& response);

// The "error" member of a JSON answer; "<no error>" otherwise.
std::string errorOf(const http::Response& response);

}  // namespace korvel::testing
