// The Host check: the input's first byte says how many Host headers the
// request carries (0 to 2), then come their values and the request target,
// separated by line feeds.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mcp/host_check.h"

namespace tolvarine::fuzz {
namespace {

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

void fuzz_host_check(FuzzInput input) {
  if (input.empty()) return;
  const std::size_t count = input.front() % 3;
  Pieces pieces(as_text(input.subspan(1)), '\n');
  std::vector<std::string_view> hosts;
  while (hosts.size() < count) hosts.push_back(pieces.next());
  const std::string_view target = pieces.rest();

  // The loopback names, and a bound address with its port as start-up adds.
  std::vector<AllowedHost> allowed = loopback_hosts();
  allowed.push_back(AllowedHost{"127.0.0.7", 8080});
  const HostVerdict verdict = check_host(hosts, target, allowed);
  if (hosts.size() > 1) fuzz_require(verdict == HostVerdict::invalid, "two Host headers are invalid");

  // Host names are compared without regard to ASCII case.
  std::vector<std::string> upper;
  for (auto host : hosts) upper.push_back(ascii_upper(host));
  const std::vector<std::string_view> upper_views(upper.begin(), upper.end());
  if (!hosts.empty()) {
    fuzz_require(check_host(upper_views, target, allowed) == verdict, "the Host check ignores letter case");
  }
  // Nothing but the listed entries is let in.
  if (verdict == HostVerdict::allowed) {
    fuzz_require(check_host(hosts, target, {}) == HostVerdict::forbidden, "an empty allow-list lets nothing in");
  }
}

}  // namespace tolvarine::fuzz
