// The command line: the input's NUL-separated pieces are the arguments after
// the program name. Also every argument through the socket-address parser,
// whose written form must parse back to the same address, and through the
// quoted form that failure messages show.
#include <string>
#include <vector>

#include "api/quoted_form.h"
#include "api/unicode_text.h"
#include "cli/args.h"
#include "cli/socket_address.h"
#include "fuzz_support.h"

namespace tolvarine::fuzz {
namespace {

// More arguments tell the parser nothing new and only slow each run.
constexpr std::size_t kMaxArguments = 64;

void check_socket_address(std::string_view text) {
  const auto address = parse_socket_address(text);
  if (!address) return;
  const std::string written = format_socket_address(*address);
  const auto again = parse_socket_address(written);
  fuzz_require(again.has_value() && *again == *address, "a written socket address parses back to itself");
  fuzz_require(format_socket_address(*again) == written, "a socket address has one written form");
}

}  // namespace

void fuzz_command_line(FuzzInput input) {
  Pieces pieces(as_text(input), '\0');
  std::vector<std::string> args;
  while (!pieces.done() && args.size() < kMaxArguments) args.emplace_back(pieces.next());

  for (const auto& arg : args) {
    check_socket_address(arg);
    fuzz_require(is_valid_utf8(quoted_form(arg)), "the quoted form of any bytes is UTF-8");
  }

  const auto config = parse_args(args);
  if (!config) {
    fuzz_require(!config.error().empty() && is_valid_utf8(config.error()), "a command-line failure is UTF-8 text");
    return;
  }
  fuzz_require(config->delivery.batch_bytes >= kMinBatchBytes, "the batch byte limit is at least its minimum");
  check_socket_address(format_socket_address(config->listen));
}

}  // namespace tolvarine::fuzz
