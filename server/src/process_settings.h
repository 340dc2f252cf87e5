// What the serving process sets for itself once, at its start, before the
// runtime starts any thread.
//
// SIGPIPE is ignored: a write to a pipe or FIFO whose reader left (the
// request log, standard error) then fails with EPIPE and is handled like any
// failed write, instead of ending the process. Socket writes never raise it.
//
// The allocator hands every block of kLargeBlock bytes or more back to the
// system when it is freed, so that memory a burst of large requests and
// answers used does not stay with the process.
#pragma once

#include <cstddef>

namespace tolvarine {

inline constexpr std::size_t kLargeBlock = 256 * 1024;

void prepare_serving_process();

}  // namespace tolvarine
