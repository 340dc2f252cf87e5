// The libFuzzer entry point of one target; the build names the target's
// function in TOLVARINE_FUZZ_TARGET.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvarine::fuzz::TOLVARINE_FUZZ_TARGET(tolvarine::fuzz::FuzzInput(data, size));
  return 0;
}
