/*
 * Prefixes the text, turns each line break into a space, then hands the buffer to write(2) in a
 * loop until every byte is out.
 */
#include "tools/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tolvarine {

void report_stderr_line(std::string_view text) {
  std::string line = "tolvarine-server: ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // EINTR is retried; any other error, or a write of zero bytes, leaves the rest of the line
    // unwritten.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace tolvarine
