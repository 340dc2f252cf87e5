// The head of an answer, written straight into a buffer of the caller's
// frame: the status line and the fields exactly as Beast's serializer writes
// them for the responses the transport makes (an HTTP/1.1 response whose
// fields are set in this order: Content-Type, Connection "close" when the
// connection ends, the extra fields as given, Content-Length). No message
// object, no field list, no serializer: an answer is the head and its body
// written together.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarine {

using ExtraHeaders = std::vector<std::pair<std::string_view, std::string>>;

class AnswerHead {
 public:
  // `content_type` empty: the answer has no Content-Type field.
  AnswerHead(unsigned status, std::string_view content_type, bool keep_alive, const ExtraHeaders& extra,
             std::size_t content_length);
  AnswerHead(const AnswerHead&) = delete;
  AnswerHead& operator=(const AnswerHead&) = delete;

  std::string_view text() const { return spilled_ ? std::string_view(spill_) : std::string_view(inline_.data(), size_); }

 private:
  void append(std::string_view part);

  // Heads of every answer the server makes fit; one with long extra fields
  // spills to the heap.
  std::array<char, 384> inline_;
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string spill_;
};

}  // namespace tolvarine
