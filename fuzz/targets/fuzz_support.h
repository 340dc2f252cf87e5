// What the fuzz targets share: the failure of a broken property, and the
// splitting of one input into the several values a call takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_targets.h"

namespace tolvarine::fuzz {

// Prints what broke and aborts, which libFuzzer records as a crash with its
// input (and the corpus test as a failed run).
[[noreturn]] void fuzz_failure(std::string_view property);

inline void fuzz_require(bool holds, std::string_view property) {
  if (!holds) fuzz_failure(property);
}

inline std::string_view as_text(FuzzInput input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// Cuts a text into pieces at a separator byte: each next() yields the text up
// to the next separator (or the rest), so a mutation that adds or removes one
// separator moves the boundary between two values.
class Pieces {
 public:
  Pieces(std::string_view text, char separator) : rest_(text), separator_(separator) {}

  bool done() const { return done_; }

  std::string_view next() {
    if (done_) return {};
    const auto at = rest_.find(separator_);
    if (at == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at + 1);
    return piece;
  }

  // Everything not yet taken, separators included.
  std::string_view rest() const { return done_ ? std::string_view() : rest_; }

 private:
  std::string_view rest_;
  char separator_;
  bool done_ = false;
};

// A file that lives in memory only, so a run can go through code that reads
// or writes a real file without touching a disk.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes = {});
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  // A path that opens the file.
  std::string path() const;
  // A descriptor of its own for the caller, who closes it.
  int duplicate() const;
  // Everything the file holds now.
  std::string contents() const;

 private:
  int fd_;
};

}  // namespace tolvarine::fuzz
