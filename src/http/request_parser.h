// Beast's request parser writing straight into our Request and body sink. Internal to src/http.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/body_sink.h"
#include "http/message.h"
#include "http/wire.h"

namespace korvel::http::session {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// A protocol error of Beast's parser (malformed request), as opposed to a socket error.
inline bool isParseError(const error_code& ec) {
  // The category alone would also let through end_of_stream and partial_message, which mean the
  // peer closed the connection, so both are excluded by value. The bad_version and body_limit
  // errors set below do count as parse errors.
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Beast's parser with the callbacks writing straight into our Request, so no intermediate
// header container is built per request.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // Request and sink are held by reference and must outlive the parser.
  RequestParser(Request& request, BodySink& sink) : request_(request), sink_(sink) {}
  // Tallied as field lines arrive, so two Host lines leave host at 2.
  wire::HeadCounts counts;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    // The views are valid only during the callback, so the text is copied. Beast gives the version
    // as major times ten plus minor: HTTP/1.1 is 11.
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value, error_code&) override {
    if (name == bhttp::field::host) ++counts.host;
    if (name == bhttp::field::content_length) ++counts.contentLength;
    if (name == bhttp::field::transfer_encoding) ++counts.transferEncoding;
    request_.headers.add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // Plain and chunked bodies both end in take(), so the sink gets the data without chunk framing.
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    if (sink_.append({body.data(), body.size()})) return body.size();
    // The sink takes a piece whole or the parse stops with nothing consumed. A body over the limit
    // becomes a Beast error, for which isParseError() is true; another sink failure becomes an
    // Asio error, for which it is false.
    ec = sink_.failure() == BodySink::Failure::TooLarge ? error_code(bhttp::error::body_limit)
                                                        : error_code(boost::asio::error::no_buffer_space);
    return 0;
  }

  Request& request_;
  BodySink& sink_;
};

}  // namespace korvel::http::session
