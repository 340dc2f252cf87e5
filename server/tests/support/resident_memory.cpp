/*
 * Reads resident memory and its peak from /proc/self/status, and reports whether writing to
 * /proc/self/clear_refs succeeded.
 */
#include "support/resident_memory.h"

#include <fstream>
#include <string>

namespace tolvarine::testing {
namespace {

// Values there are in KiB; stoul skips the spaces after the colon and stops at the unit. A missing
// key gives 0.
std::size_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace

bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::size_t resident_bytes() { return status_kib("VmRSS") * 1024; }

std::size_t resident_peak_bytes() { return status_kib("VmHWM") * 1024; }

}  // namespace tolvarine::testing
