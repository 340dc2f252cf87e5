// Reading a request out of the bytes a connection has buffered, without the
// socket: the parser settings of a request's head and of its body, and the
// parse of what the buffer holds, with every bound on the framing. The
// connection's readers (http_io.h) add only the waiting for more bytes, so
// whatever feeds bytes to a BufferedRead parses exactly as a connection does.
#pragma once

#include <cstddef>
#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarine {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// What the parts of a request may take on the wire. The head keeps Beast's
// bound; a chunk-size line with its extensions, and the trailer section, are
// each held to kFramingElementLimit, and a chunked body's framing to
// kChunkFramingAllowance beyond the body limit in all.
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kFramingElementLimit = 4096;
inline constexpr std::size_t kChunkFramingAllowance = 1024 * 1024;

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::string_body>;

enum class ReadStep {
  done,       // the head (or the whole request) is parsed
  need_more,  // the buffer holds too little: add bytes, or close()
  failed,     // see error()
};

// One read of a request's head, or of its body, over a connection's buffer.
template <class Parser>
class BufferedRead {
 public:
  // What parse() lets the parser leave unconsumed while it waits for the
  // rest of an element, and consume in all.
  struct Bounds {
    std::size_t pending = std::numeric_limits<std::size_t>::max();
    std::size_t total = std::numeric_limits<std::size_t>::max();
  };

  BufferedRead(Parser& parser, bool (*complete)(const Parser&), Bounds bounds)
      : parser_(parser), complete_(complete), bounds_(bounds) {}

  // Parses what `buffer` holds, consuming what the parser took. Empty lines
  // before a request line are dropped, within the head's bound.
  ReadStep parse(beast::flat_buffer& buffer);

  // The client closed the connection: end_of_stream when no request began,
  // else the parser's verdict on what came.
  boost::system::error_code close();

  // Why parse() failed: Beast's parse errors and limits, bad_chunk past the
  // bounds.
  const boost::system::error_code& error() const { return error_; }

 private:
  Parser& parser_;
  bool (*complete_)(const Parser&);
  Bounds bounds_;
  std::size_t skipped_ = 0;
  std::size_t consumed_ = 0;
  boost::system::error_code error_;
};

// A fresh parser's read of the head, up to the end of its header.
BufferedRead<HeadParser> start_head_read(HeadParser& parser);

// Once the head is read: bad_transfer_encoding when its body framing is in
// doubt (request_framing.h), else nothing.
boost::system::error_code check_head(const HeadParser& parser);

// Whether the head's Content-Length is over `body_limit`. Such a body is
// refused before it is read: Beast holds a Content-Length to the body limit
// only while the head is parsed, and the limit is known only after it.
bool announces_body_over(const HeadParser& parser, std::size_t body_limit);

// The read of the body that follows a head, within `body_limit` bytes; the
// parser is the head's, converted to take the body.
BufferedRead<BodyParser> start_body_read(BodyParser& parser, std::size_t body_limit);

extern template class BufferedRead<HeadParser>;
extern template class BufferedRead<BodyParser>;

}  // namespace tolvarine
