// Broken invariants.
//
// A broken invariant is a panic with a fixed message; ordinary input never
// reaches one. It is thrown as Panic so that a task on a blocking lane can
// report it as an internal error and keep its connection usable. In a task of
// the runtime it ends that task alone (see spawn_detached); on the start-up
// path it ends the process.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvarine {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace tolvarine
