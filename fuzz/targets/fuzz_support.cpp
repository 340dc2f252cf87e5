/*
 * Holds the shared fuzz helpers: the abort that reports a broken property, a memfd-backed
 * in-memory file, and the table that pairs each target's name with its function. MemoryFile writes
 * its bytes when built, then gives the code under test a /proc path, extra descriptors, or its
 * current contents.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tolvarine::fuzz {

void fuzz_failure(std::string_view property) {
  // %.*s prints the view without needing a terminating NUL, and the flush makes sure the text is
  // out before abort ends the process.
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(property.size()), property.data());
  std::fflush(stderr);
  std::abort();
}

MemoryFile::MemoryFile(std::string_view bytes) : fd_(::memfd_create("tolvarine-fuzz", MFD_CLOEXEC)) {
  fuzz_require(fd_ >= 0, "a memory file can be made");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so it loops until all are in; a zero or failed write
  // aborts the run.
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    fuzz_require(written > 0, "a memory file takes its bytes");
    done += static_cast<std::size_t>(written);
  }
}

MemoryFile::~MemoryFile() { ::close(fd_); }

std::string MemoryFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

int MemoryFile::duplicate() const {
  const int fd = ::dup(fd_);
  fuzz_require(fd >= 0, "a memory file can be shared");
  return fd;
}

std::string MemoryFile::contents() const {
  std::string bytes;
  char block[4096];
  // pread at explicit offsets reads from the start without moving the file position that
  // descriptors from duplicate() share with fd_.
  for (off_t offset = 0;;) {
    const ssize_t count = ::pread(fd_, block, sizeof block, offset);
    fuzz_require(count >= 0, "a memory file can be read");
    if (count == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(count));
    offset += count;
  }
}

std::span<const FuzzTarget> fuzz_targets() {
  static constexpr FuzzTarget kTargets[] = {
      {"http_framing", fuzz_http_framing},
      {"jsonrpc_message", fuzz_jsonrpc_message},
      {"arg_readers", fuzz_arg_readers},
      {"inbox_address", fuzz_inbox_address},
      {"bearer_tokens", fuzz_bearer_tokens},
      {"command_line", fuzz_command_line},
      {"request_log", fuzz_request_log},
      {"host_check", fuzz_host_check},
      {"agent_name", fuzz_agent_name},
  };
  return kTargets;
}

}  // namespace tolvarine::fuzz
