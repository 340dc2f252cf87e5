// A counting allocator for the benchmarks, preloaded into a server process
// (LD_PRELOAD): it counts every call of malloc, calloc, realloc and the
// aligned allocators, forwarding each to the C library, and on SIGUSR2
// writes "mallocs N\n" to standard error. The benchmark reads the line
// before and after a run and divides the difference by the requests of the
// run. Not part of the product.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::uint64_t> allocations{0};

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Async-signal-safe: digits by hand, one write.
void report(int) {
  char line[40] = "mallocs ";
  std::size_t at = 8;
  char digits[24];
  std::size_t n = 0;
  std::uint64_t value = allocations.load(std::memory_order_relaxed);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) line[at++] = digits[--n];
  line[at++] = '\n';
  (void)!write(STDERR_FILENO, line, at);
}

struct Install {
  Install() {
    struct sigaction action {};
    action.sa_handler = report;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
  }
} install;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t members, std::size_t size) {
  count();
  return __libc_calloc(members, size);
}

void* realloc(void* pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

}  // extern "C"
