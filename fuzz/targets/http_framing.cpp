// The bytes a client sends on one connection, read into requests as the
// connection loop reads them: the head with its bound and framing check,
// the body within the limit and the framing bounds, request after request
// until a read fails or a request ends the connection. The input: one byte
// picks the body limit, one the sizes in which the bytes arrive, then the
// bytes. They are read twice, all at once and in those pieces: however they
// arrive, the requests must be the same.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "fuzz_support.h"
#include "mcp/request_reading.h"
#include "mcp/streamable_http.h"

namespace tolvarine::fuzz {
namespace {

using error_code = boost::system::error_code;

// The server's limit, and small ones so that short inputs reach it.
constexpr std::size_t kBodyLimits[] = {kRequestBodyLimit, 0, 1, 100, 5000};
// More requests on one connection tell the reader nothing new.
constexpr std::size_t kMaxRequests = 64;

// The client's bytes as they arrive: all at once, or in pieces of varying
// sizes drawn from a seed.
class Arrival {
 public:
  Arrival(std::string_view bytes, std::uint8_t seed) : rest_(bytes), seed_(seed), state_(seed) {}

  bool done() const { return rest_.empty(); }

  void deliver(beast::flat_buffer& buffer) {
    std::size_t size = rest_.size();
    if (seed_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      size = std::min<std::size_t>(size, 1 + (state_ >> 16) % (2u * seed_));
    }
    auto space = buffer.prepare(size);
    std::memcpy(space.data(), rest_.data(), size);
    buffer.commit(size);
    rest_.remove_prefix(size);
  }

 private:
  std::string_view rest_;
  std::uint8_t seed_;
  std::uint32_t state_;
};

struct Outcome {
  // Each request as method, target, fields and body.
  std::vector<std::string> requests;
  // Why reading stopped; none when a request ended the connection.
  error_code end;
};

// The client closed between requests, or a request ended the connection.
bool ended_cleanly(const Outcome& outcome) {
  return !outcome.end || outcome.end == http::error::end_of_stream;
}

template <class Parser>
error_code read_all(BufferedRead<Parser>& read, beast::flat_buffer& buffer, Arrival& arrival, std::size_t held) {
  for (;;) {
    switch (read.parse(buffer)) {
      case ReadStep::done:
        return {};
      case ReadStep::failed:
        return read.error();
      case ReadStep::need_more:
        break;
    }
    fuzz_require(buffer.size() < held, "a read that waits for more holds less than its bound");
    if (arrival.done()) return read.close();
    arrival.deliver(buffer);
  }
}

std::string describe(const http::request<http::string_body>& message) {
  std::string text(message.method_string());
  text += ' ';
  text += message.target();
  for (const auto& field : message) {
    text += '\n';
    text += field.name_string();
    text += ": ";
    text += field.value();
  }
  text += "\n\n";
  text += message.body();
  return text;
}

Outcome read_connection(std::string_view bytes, std::uint8_t seed, std::size_t body_limit) {
  beast::flat_buffer buffer;
  Arrival arrival(bytes, seed);
  Outcome outcome;
  while (outcome.requests.size() < kMaxRequests) {
    HeadParser head;
    auto head_read = start_head_read(head);
    outcome.end = read_all(head_read, buffer, arrival, kHeadLimit);
    if (!outcome.end) outcome.end = check_head(head);
    if (outcome.end) return outcome;
    if (announces_body_over(head, body_limit)) {
      outcome.end = http::error::body_limit;
      return outcome;
    }
    BodyParser parser(std::move(head));
    auto body_read = start_body_read(parser, body_limit);
    outcome.end = read_all(body_read, buffer, arrival, kFramingElementLimit);
    if (outcome.end) return outcome;
    const auto& message = parser.get();
    fuzz_require(message.body().size() <= body_limit, "a body is within the limit");
    outcome.requests.push_back(describe(message));
    if (!message.keep_alive()) return outcome;
  }
  return outcome;
}

}  // namespace

void fuzz_http_framing(FuzzInput input) {
  if (input.size() < 2) return;
  const std::size_t body_limit = kBodyLimits[input[0] % std::size(kBodyLimits)];
  const std::uint8_t seed = input[1];
  const std::string_view bytes = as_text(input.subspan(2));

  const Outcome whole = read_connection(bytes, 0, body_limit);
  if (seed == 0) return;
  const Outcome pieces = read_connection(bytes, seed, body_limit);
  // Which error ends a malformed request may depend on how much of it came
  // at once (Beast judges a field line as soon as it is whole, or else once
  // the whole head is there); that it ends it may not. A framing element over
  // its bound may be parsed when it arrives whole in one read and refused
  // when it comes in pieces: then the requests before it are the same.
  const bool whole_bounded = whole.end == http::error::bad_chunk;
  const bool pieces_bounded = pieces.end == http::error::bad_chunk;
  if (whole_bounded || pieces_bounded) {
    const bool whole_cut = whole_bounded && (!pieces_bounded || whole.requests.size() <= pieces.requests.size());
    const Outcome& cut = whole_cut ? whole : pieces;
    const Outcome& other = whole_cut ? pieces : whole;
    fuzz_require(cut.requests.size() <= other.requests.size() &&
                     std::equal(cut.requests.begin(), cut.requests.end(), other.requests.begin()),
                 "a framing bound only cuts the requests short");
    return;
  }
  fuzz_require(whole.requests == pieces.requests, "the same bytes in other pieces give the same requests");
  fuzz_require(ended_cleanly(whole) == ended_cleanly(pieces), "the same bytes in other pieces end alike");
}

}  // namespace tolvarine::fuzz
