// The fuzz targets: each takes one input of arbitrary bytes, drives one
// module's untrusted-input path with it, and stops the process through
// fuzz_require when a property that must hold for every input breaks.
//
// libFuzzer runs each target as an executable of its own (entry.cpp); the
// corpus test replays the stored inputs of fuzz/corpus/<name>/ through the
// same functions in every ordinary build.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvarine::fuzz {

using FuzzInput = std::span<const std::uint8_t>;

void fuzz_http_framing(FuzzInput input);
void fuzz_jsonrpc_message(FuzzInput input);
void fuzz_arg_readers(FuzzInput input);
void fuzz_inbox_address(FuzzInput input);
void fuzz_bearer_tokens(FuzzInput input);
void fuzz_command_line(FuzzInput input);
void fuzz_request_log(FuzzInput input);
void fuzz_host_check(FuzzInput input);
void fuzz_agent_name(FuzzInput input);

struct FuzzTarget {
  // Also the name of its corpus folder and of its executable (fuzz_<name>).
  std::string_view name;
  void (*run)(FuzzInput input);
};

std::span<const FuzzTarget> fuzz_targets();

}  // namespace tolvarine::fuzz
