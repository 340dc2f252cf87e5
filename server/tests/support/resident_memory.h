// The test process's resident memory, for tests that bound what a server
// running in it may hold. The peak counts, not the end: memory a connection
// held and gave back when it ended would not show at the end.
#pragma once

#include <cstddef>

namespace tolvarine::testing {

// The sanitizers keep freed memory in quarantine and add shadow memory, so
// under them resident memory says nothing about what the server holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryTellsWhatIsHeld = false;
#else
inline constexpr bool kResidentMemoryTellsWhatIsHeld = true;
#endif

// Starts a new peak at the current resident size; false when the system
// does not allow it (the peak then counts from the process's start).
bool reset_resident_peak();
// In bytes, from /proc/self/status; 0 when unknown.
std::size_t resident_bytes();
std::size_t resident_peak_bytes();

}  // namespace tolvarine::testing
