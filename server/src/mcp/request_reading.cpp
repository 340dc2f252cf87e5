#include "mcp/request_reading.h"

#include <cstdint>

#include <boost/beast/http/error.hpp>

#include "mcp/request_framing.h"

namespace tolvarine {
namespace {

using error_code = boost::system::error_code;

// Drops the empty lines at the front of the buffer, counting them in
// `skipped`, which stops at the head's bound. Yields true when the buffer
// holds only a CR that may start one more.
bool skip_empty_lines(beast::flat_buffer& buffer, std::size_t& skipped) {
  const auto* bytes = static_cast<const char*>(buffer.data().data());
  const std::size_t size = buffer.size();
  std::size_t at = 0;
  while (skipped + at < kHeadLimit) {
    if (at < size && bytes[at] == '\n') {
      at += 1;
    } else if (at + 1 < size && bytes[at] == '\r' && bytes[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
  }
  buffer.consume(at);
  skipped += at;
  return skipped < kHeadLimit && buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r';
}

bool header_done(const HeadParser& parser) { return parser.is_header_done(); }
bool message_done(const BodyParser& parser) { return parser.is_done(); }

}  // namespace

template <class Parser>
ReadStep BufferedRead<Parser>::parse(beast::flat_buffer& buffer) {
  if (complete_(parser_)) return ReadStep::done;
  for (;;) {
    if (buffer.size() == 0) return ReadStep::need_more;
    // A lone CR: wait for what follows it.
    if (!parser_.got_some() && skip_empty_lines(buffer, skipped_)) return ReadStep::need_more;
    if (buffer.size() == 0) return ReadStep::need_more;
    error_code error;
    const std::size_t used = parser_.put(buffer.data(), error);
    buffer.consume(used);
    consumed_ += used;
    if (error && error != http::error::need_more) {
      error_ = error;
      return ReadStep::failed;
    }
    if (consumed_ > bounds_.total) {
      error_ = http::error::bad_chunk;
      return ReadStep::failed;
    }
    if (complete_(parser_)) return ReadStep::done;
    // Progress without the end: parse the rest before asking for more.
    if (!error && used > 0 && buffer.size() > 0) continue;
    // What is left waits for the rest of one element.
    if (buffer.size() >= bounds_.pending) {
      error_ = http::error::bad_chunk;
      return ReadStep::failed;
    }
    return ReadStep::need_more;
  }
}

template <class Parser>
error_code BufferedRead<Parser>::close() {
  if (!parser_.got_some()) return http::error::end_of_stream;
  error_code error;
  parser_.put_eof(error);
  return error;
}

template class BufferedRead<HeadParser>;
template class BufferedRead<BodyParser>;

BufferedRead<HeadParser> start_head_read(HeadParser& parser) {
  // The body's limit is set once the head is read and the router knows it.
  parser.body_limit(boost::none);
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  return BufferedRead<HeadParser>(parser, header_done, {});
}

error_code check_head(const HeadParser& parser) {
  if (!has_sound_framing(parser.get().base())) return http::error::bad_transfer_encoding;
  return {};
}

bool announces_body_over(const HeadParser& parser, std::size_t body_limit) {
  const auto length = parser.content_length();
  return length && *length > body_limit;
}

BufferedRead<BodyParser> start_body_read(BodyParser& parser, std::size_t body_limit) {
  parser.eager(true);
  parser.body_limit(body_limit);
  BufferedRead<BodyParser>::Bounds bounds;
  if (parser.chunked()) bounds = {kFramingElementLimit, body_limit + kChunkFramingAllowance};
  return BufferedRead<BodyParser>(parser, message_done, bounds);
}

}  // namespace tolvarine
