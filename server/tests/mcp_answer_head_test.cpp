/*
 * Checks that AnswerHead writes, byte for byte, the same response head that Boost.Beast's
 * serializer writes for the same status, Content-Type, keep-alive flag, extra fields and body
 * length. The helper beast_head builds the expected text from a real Beast response, and the
 * single test runs a table of answers through both paths and compares the results.
 */
#include "mcp/answer_head.h"

#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace tolvarine {
namespace {

namespace http = boost::beast::http;

// The head Beast's serializer writes for a response built field by field the
// way the transport's answers are: Content-Type, keep-alive, the extra
// fields, then the payload's length.
template <class Body>
std::string beast_head(http::response<Body>& response) {
  http::response_serializer<Body> serializer(response);
  std::string head;
  boost::system::error_code error;
  // Split mode makes next() stop after the header, so only the head is collected and the body is
  // never serialized.
  serializer.split(true);
  while (!serializer.is_header_done()) {
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t size = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(buffer.data()), buffer.size());
        size += buffer.size();
      }
      // The serializer moves past only the bytes marked consumed; without this, next() would hand
      // back the same buffers forever.
      serializer.consume(size);
    });
    // An error comes back as text rather than as an empty head, so the comparison fails and shows
    // Beast's message.
    if (error) return "error: " + error.message();
  }
  return head;
}

// One answer to compare; an empty content_type stands for an answer with no body and no
// Content-Type field.
struct HeadCase {
  unsigned status;
  std::string content_type;
  bool keep_alive;
  ExtraHeaders extra;
  std::string body;
};

TEST(AnswerHead, WritesWhatBeastWritesForEveryKindOfAnswer) {
  // A 600-byte field value, to check that a long extra field is written whole.
  const std::string long_value(600, 'x');
  const HeadCase cases[] = {
      {200, "application/json", true, {}, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {200, "application/json", false, {}, "{}"},
      {200, "application/json", true, {{"mcp-session-id", "0123456789abcdef0123456789abcdef"}}, "{}"},
      {400, "application/json", true, {}, std::string(70000, 'a')},
      {404, "application/json", false, {}, "{}"},
      {401, "text/plain; charset=utf-8", true, {{"www-authenticate", "Bearer"}}, "Unauthorized"},
      {403, "text/plain; charset=utf-8", true, {}, "Forbidden"},
      {413, "text/plain; charset=utf-8", false, {}, "Payload Too Large"},
      {415, "application/json", true, {}, ""},
      {431, "text/plain; charset=utf-8", false, {}, "Request Header Fields Too Large"},
      {500, "application/json", true, {{"x-long", long_value}}, "{}"},
      {202, "", true, {}, ""},
      {202, "", false, {}, ""},
      {405, "", true, {{"allow", "GET,POST,DELETE"}}, ""},
      {200, "", true, {}, ""},
  };
  // Each case is built as a Beast response in the same field order AnswerHead uses, and version 11
  // is HTTP/1.1.
  for (const auto& c : cases) {
    std::string expected;
    if (c.content_type.empty()) {
      ASSERT_TRUE(c.body.empty());
      // With no Content-Type the body must be empty, and Content-Length 0 is set by hand because
      // an empty_body has no payload to prepare.
      http::response<http::empty_body> response{static_cast<http::status>(c.status), 11};
      response.keep_alive(c.keep_alive);
      for (const auto& [name, value] : c.extra) response.set(name, value);
      response.content_length(0);
      expected = beast_head(response);
    } else {
      http::response<http::string_body> response{static_cast<http::status>(c.status), 11};
      response.set(http::field::content_type, c.content_type);
      response.keep_alive(c.keep_alive);
      for (const auto& [name, value] : c.extra) response.set(name, value);
      response.body() = c.body;
      // prepare_payload sets Content-Length from the body, for example 70000 for the 400 case,
      // which checks a five-digit length.
      response.prepare_payload();
      expected = beast_head(response);
    }
    // AnswerHead gets only the body's size, never the body itself.
    AnswerHead head(c.status, c.content_type, c.keep_alive, c.extra, c.body.size());
    EXPECT_EQ(head.text(), expected) << c.status << " keep-alive " << c.keep_alive;
  }
}

}  // namespace
}  // namespace tolvarine
