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

}  // namespace tolvarine
