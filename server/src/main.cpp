// tolvarine-server: the process entry. Builds the runtime, runs the start-up
// sequence and serving on it, and turns the outcome into the exit status:
// 1 after a failure, reported as one "tolvarine-server: {}" text on standard
// error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "process_settings.h"
#include "run_server.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  tolvarine::prepare_serving_process();
  std::unique_ptr<tolvarine::Runtime> runtime;
  try {
    runtime = std::make_unique<tolvarine::Runtime>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    std::abort();
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = tolvarine::run_server(*runtime, args);
  if (!outcome) {
    const std::string line = "tolvarine-server: " + outcome.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  runtime.reset();
  return outcome ? 0 : 1;
}
