// Operational failures that are nobody's answer: one line on standard error.
#pragma once

#include <string_view>

namespace tolvarine {

// Writes "tolvarine-server: {text}\n" with a single write, so that lines of
// concurrent tasks never interleave. Line breaks inside `text` become spaces:
// a report is always one line. A failed write is dropped; there is nowhere
// left to report it.
void report_stderr_line(std::string_view text);

}  // namespace tolvarine
