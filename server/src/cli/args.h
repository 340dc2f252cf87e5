// The command line.
//
// Every option takes the next argument as its value, whatever it looks like;
// names match exactly (no --name=value, no abbreviations, no short options);
// the last occurrence of an option wins. A failure is one error text, which
// the process prints after "tolvarine-server: "; most add the usage text as a
// second line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/expected.h"
#include "cli/server_config.h"

namespace tolvarine {

inline constexpr std::string_view kUsage =
    "usage: tolvarine-server --listen 127.0.0.1:PORT --db PATH [--request-log FILE] "
    "[--description-stream NAME --description-subscription LABEL] "
    "[--delivery description|tools|description,tools] [--batch-bytes N] "
    "[--bearer-token-file FILE]";

// `args` are the process arguments after the program name, in order.
Expected<ServerConfig, std::string> parse_args(const std::vector<std::string>& args);

}  // namespace tolvarine
