/*
 * Table test of check_host, which sorts a request's Host values and target into allowed, forbidden
 * or invalid against a list of loopback names plus the address the server is bound to.
 */
#include "mcp/host_check.h"

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

TEST(HostCheckTest, Table) {
  auto allowed = loopback_hosts();
  // The bound address is accepted only with its own port 8080, unlike the loopback names, which
  // pass with any port or with none.
  allowed.push_back(AllowedHost{"127.1.2.3", 8080});
  struct Case {
    std::vector<std::string_view> hosts;
    std::string_view target;
    HostVerdict verdict;
  };
  // Empty hosts means no Host field, in which case an absolute target's authority decides; two
  // Host values, a bare IPv6 address, a bad port and non-ASCII text are all invalid.
  const Case cases[] = {
      {{"localhost"}, "/mcp", HostVerdict::allowed},
      {{"LOCALHOST:1"}, "/mcp", HostVerdict::allowed},
      {{"127.0.0.1:65535"}, "/mcp", HostVerdict::allowed},
      {{"[::1]"}, "/mcp", HostVerdict::allowed},
      {{"[::1]:9"}, "/mcp", HostVerdict::allowed},
      {{"localhost:"}, "/mcp", HostVerdict::allowed},
      // The bound address, with its port only.
      {{"127.1.2.3:8080"}, "/mcp", HostVerdict::allowed},
      {{"127.1.2.3:8081"}, "/mcp", HostVerdict::forbidden},
      {{"127.1.2.3"}, "/mcp", HostVerdict::forbidden},
      {{"evil.example"}, "/mcp", HostVerdict::forbidden},
      {{"[::2]"}, "/mcp", HostVerdict::forbidden},
      {{"127.0.0.1.nip.io"}, "/mcp", HostVerdict::forbidden},
      {{"::1"}, "/mcp", HostVerdict::invalid},
      {{}, "/mcp", HostVerdict::invalid},
      {{}, "http://localhost:3/mcp", HostVerdict::allowed},
      {{}, "http://evil.example/mcp", HostVerdict::forbidden},
      {{""}, "/mcp", HostVerdict::invalid},
      {{"localhost:65536"}, "/mcp", HostVerdict::invalid},
      {{"localhost:8o"}, "/mcp", HostVerdict::invalid},
      {{"[::1"}, "/mcp", HostVerdict::invalid},
      {{"[::1]x"}, "/mcp", HostVerdict::invalid},
      {{":80"}, "/mcp", HostVerdict::invalid},
      {{"local host"}, "/mcp", HostVerdict::invalid},
      {{"l\xc3\xb6" "calhost"}, "/mcp", HostVerdict::invalid},
      {{"localhost", "localhost"}, "/mcp", HostVerdict::invalid},
  };
  for (const auto& c : cases) {
    // The failure message names the first Host value, or the target when there is none.
    EXPECT_EQ(check_host(c.hosts, c.target, allowed), c.verdict)
        << (c.hosts.empty() ? std::string(c.target) : std::string(c.hosts[0]));
  }
}

}  // namespace
}  // namespace tolvarine
