/*
 * Decides whether a request head's Transfer-Encoding leaves the end of the body certain. A head
 * without Transfer-Encoding passes. Otherwise the head must be HTTP/1.1 or later, must carry no
 * Content-Length, and must list exactly one coding, chunked.
 */
#include "mcp/request_framing.h"

#include <string_view>

#include <boost/beast/core/string.hpp>

namespace tolvarine {
namespace {

namespace http = boost::beast::http;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool has_sound_framing(const http::request_header<>& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (header.version() < 11 || header.find(http::field::content_length) != header.end()) return false;
  // Every field's list, in order, makes one list of codings; empty elements
  // do not count.
  std::size_t codings = 0;
  bool only_chunked = true;
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view coding = trimmed(rest.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        // Coding names compare without regard to ASCII case, so "Chunked" passes.
        only_chunked = only_chunked && boost::beast::iequals(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // For example, "gzip, chunked" counts two codings and fails, while ", chunked ," counts one and
  // passes.
  return codings == 1 && only_chunked;
}

}  // namespace tolvarine
