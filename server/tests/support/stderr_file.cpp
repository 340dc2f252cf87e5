/*
 * Sends the process's standard error into a fresh temporary file for the object's lifetime and
 * puts the old target back afterward. contents rereads the whole file on every call, and wait_for
 * polls it until the text appears.
 */
#include "support/stderr_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvarine::testing {

StderrFile::StderrFile() {
  std::string pattern = "/tmp/tolvarine-stderr-XXXXXX";
  // mkstemp rewrites the six X's in place, so pattern holds the real path afterward.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot make a file for standard error");
  path_ = pattern;
  // Flushing first sends text already buffered to the old target, so it does not land in the file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// The flush pushes text still buffered into the file before the saved descriptor is put back and
// the file is unlinked.
StderrFile::~StderrFile() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrFile::contents() const {
  std::fflush(stderr);
  std::ifstream file(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool StderrFile::wait_for(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (contents().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvarine::testing
