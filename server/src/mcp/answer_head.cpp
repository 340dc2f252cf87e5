/*
 * Builds an HTTP/1.1 response head as text, first in a fixed inline array and, once a part would
 * not fit, in a heap string. The constructor appends the status line, the optional fields and
 * Content-Length in a fixed order, ending with the blank line. text() reads whichever store holds
 * the bytes.
 */
#include "mcp/answer_head.h"

#include <charconv>
#include <cstring>
#include <ostream>  // for the string view of Beast's status header

#include <boost/beast/http/status.hpp>

namespace tolvarine {

AnswerHead::AnswerHead(unsigned status, std::string_view content_type, bool keep_alive, const ExtraHeaders& extra,
                       std::size_t content_length) {
  // 24 characters hold the decimal form of any 64-bit value (at most 20 digits), so to_chars has
  // room for both the status and the length.
  char number[24];
  append("HTTP/1.1 ");
  auto status_end = std::to_chars(number, number + sizeof number, status).ptr;
  append(std::string_view(number, static_cast<std::size_t>(status_end - number)));
  append(" ");
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  append(std::string_view(reason.data(), reason.size()));
  append("\r\n");
  if (!content_type.empty()) {
    append("Content-Type: ");
    append(content_type);
    append("\r\n");
  }
  if (!keep_alive) append("Connection: close\r\n");
  for (const auto& [name, value] : extra) {
    append(name);
    append(": ");
    append(value);
    append("\r\n");
  }
  append("Content-Length: ");
  auto length_end = std::to_chars(number, number + sizeof number, content_length).ptr;
  append(std::string_view(number, static_cast<std::size_t>(length_end - number)));
  append("\r\n\r\n");
}

void AnswerHead::append(std::string_view part) {
  // Once spilled, every later part goes to spill_ so the bytes stay in order; with 380 bytes
  // inline, a 10-byte part copies the 380 into spill_ and appends there.
  if (!spilled_ && size_ + part.size() <= inline_.size()) {
    std::memcpy(inline_.data() + size_, part.data(), part.size());
    size_ += part.size();
    return;
  }
  if (!spilled_) {
    spill_.assign(inline_.data(), size_);
    spilled_ = true;
  }
  spill_.append(part);
}

}  // namespace tolvarine
