// An answer that a request layer gives itself, ending the request there: a
// status and a fixed plain-text body ("text/plain; charset=utf-8").
#pragma once

#include <string_view>

namespace tolvarine {

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

struct PlainTextAnswer {
  unsigned status = 0;
  std::string_view body;
  // The value of a `www-authenticate` header; empty when the answer has none.
  std::string_view www_authenticate;

  friend bool operator==(const PlainTextAnswer&, const PlainTextAnswer&) = default;
};

// A body over the limit, and a body that could not be read: the router reads
// every body within the limit, and the request log holds to its own.
inline constexpr PlainTextAnswer kPayloadTooLargeAnswer{413, "Payload Too Large", ""};
inline constexpr PlainTextAnswer kUnreadableBodyAnswer{400, "the request body could not be read", ""};

}  // namespace tolvarine
