// libcurl, loaded the first time the panel makes an HTTPS request of its own (WordPress releases,
// a WHM account list). Most runs never make one (every command-line run, most of the service's
// life), and linking it in would load it and the thirty libraries it brings at every start.
#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace korvel::system {

// The entry points the panel uses, as the library's own functions.
struct CurlApi {
  CURL* (*easyInit)() = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
};

// The library, loaded and set up (curl_global_init) once for the process; an error when it
// cannot be loaded or lacks an entry point.
Result<const CurlApi*> curlApi();

}  // namespace korvel::system
