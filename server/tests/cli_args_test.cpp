/*
 * Tests parse_args against exact command lines. One table of refusals checks each error string
 * byte for byte. A second table of accepted lines checks the whole ServerConfig built from a base
 * of --listen and --db plus extra arguments. Refusals that carry the usage are built with
 * usage_after.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine {
namespace {

// A std::string copy, so that usage_after can join it with operator+.
const std::string kUsageText(kUsage);

// Exactly one newline separates the refusal from the usage, as in "--db is required" then a
// newline and the usage text.
std::string usage_after(const std::string& line) { return line + "\n" + kUsageText; }

ServerConfig minimal_config() {
  ServerConfig config;
  config.listen = Ipv4SocketAddress{{127, 0, 0, 1}, 8080};
  config.db = "q.db";
  return config;
}

// Pins the usage length, so any change to its wording must update this count.
TEST(ParseArgs, UsageIsOneLineOf233Bytes) {
  EXPECT_EQ(kUsage.size(), 233u);
  EXPECT_EQ(kUsage.find('\n'), std::string_view::npos);
}

TEST(ParseArgs, RefusalsCarryTheirExactText) {
  // The arguments exclude the program name: "argument 1" below is the first element.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, usage_after("--listen is required")},
      {{"--listen", "127.0.0.1:1"}, usage_after("--db is required")},
      {{"--db", "x"}, usage_after("--listen is required")},
      // The pair is checked before --listen and --db.
      {{"--description-stream", "s"},
       usage_after("description stream and subscription must be supplied together")},
      {{"--listen", "127.0.0.1:1", "--db", "x", "--description-subscription", "l"},
       usage_after("description stream and subscription must be supplied together")},
      // The value is taken before the name is looked at.
      {{"--help"}, usage_after("--help needs a value")},
      {{"--help", "me"}, usage_after("unknown argument \"--help\"")},
      {{"--db=x"}, usage_after("--db=x needs a value")},
      {{"--db=x", "--listen", "127.0.0.1:1"}, usage_after("unknown argument \"--db=x\"")},
      {{"--db", "--listen", "127.0.0.1:1"}, usage_after("127.0.0.1:1 needs a value")},
      {{"--listen"}, usage_after("--listen needs a value")},
      {{"-l", "127.0.0.1:1"}, usage_after("unknown argument \"-l\"")},
      {{"--LISTEN", "127.0.0.1:1"}, usage_after("unknown argument \"--LISTEN\"")},
      {{"--list", "127.0.0.1:1"}, usage_after("unknown argument \"--list\"")},
      // Quoted form inside messages; a name that needs a value stays as written.
      {{"say \"hi\"\\", "v"}, usage_after(R"(unknown argument "say \"hi\"\\")")},
      {{"a\tb\nc\rd", "v"}, usage_after(R"(unknown argument "a\tb\nc\rd")")},
      {{std::string("n\0ul", 4), "v"}, usage_after(R"(unknown argument "n\0ul")")},
      {{"\x1b[31m\x7f", "v"}, usage_after(R"(unknown argument "\u{1b}[31m\u{7f}")")},
      {{"e\xcc\x81", "v"}, usage_after(R"(unknown argument "e\u{301}")")},
      {{"caf\xc3\xa9 \xe2\x82\xac", "v"}, usage_after("unknown argument \"caf\xc3\xa9 \xe2\x82\xac\"")},
      {{"a\tb"}, usage_after("a\tb needs a value")},
      {{"\xff", "v"}, "argument 1 is not valid UTF-8 text"},
      {{"--db", "x", "--listen", "127.0.0.1:1", "--request-log", "\xc0\xaf"},
       "argument 6 is not valid UTF-8 text"},
      // --listen: standard forms only, no usage.
      {{"--listen", "localhost:8080"},
       R"(--listen "localhost:8080" is not an address and port: invalid socket address syntax)"},
      {{"--listen", "::1"}, R"(--listen "::1" is not an address and port: invalid socket address syntax)"},
      {{"--listen", "127.0.0.1:65536"},
       R"(--listen "127.0.0.1:65536" is not an address and port: invalid socket address syntax)"},
      {{"--listen", ""}, R"(--listen "" is not an address and port: invalid socket address syntax)"},
      {{"--listen", "127.0.0.1 :80\t"},
       R"(--listen "127.0.0.1 :80\t" is not an address and port: invalid socket address syntax)"},
      // --delivery
      {{"--delivery", "tools,tools"}, usage_after(R"(--delivery "tools,tools" names tools twice)")},
      {{"--delivery", "description,"},
       usage_after(R"(--delivery "description,": "" is neither description nor tools)")},
      {{"--delivery", ""}, usage_after(R"(--delivery "": "" is neither description nor tools)")},
      {{"--delivery", ",tools"}, usage_after(R"(--delivery ",tools": "" is neither description nor tools)")},
      {{"--delivery", "Tools"}, usage_after(R"(--delivery "Tools": "Tools" is neither description nor tools)")},
      {{"--delivery", "tools, description"},
       usage_after(R"(--delivery "tools, description": " description" is neither description nor tools)")},
      {{"--delivery", "description,tools,description"},
       usage_after(R"(--delivery "description,tools,description" names description twice)")},
      // --batch-bytes
      {{"--batch-bytes", ""}, R"(--batch-bytes "" is not a byte count: cannot parse integer from empty string)"},
      {{"--batch-bytes", "-1"}, R"(--batch-bytes "-1" is not a byte count: invalid digit found in string)"},
      {{"--batch-bytes", "+"}, R"(--batch-bytes "+" is not a byte count: invalid digit found in string)"},
      {{"--batch-bytes", "++20000"}, R"(--batch-bytes "++20000" is not a byte count: invalid digit found in string)"},
      {{"--batch-bytes", " 20000"}, R"(--batch-bytes " 20000" is not a byte count: invalid digit found in string)"},
      {{"--batch-bytes", "0x5000"}, R"(--batch-bytes "0x5000" is not a byte count: invalid digit found in string)"},
      {{"--batch-bytes", "18446744073709551616"},
       R"(--batch-bytes "18446744073709551616" is not a byte count: number too large to fit in target type)"},
      // The first fault from the left decides.
      {{"--batch-bytes", "99999999999999999999x"},
       R"(--batch-bytes "99999999999999999999x" is not a byte count: number too large to fit in target type)"},
      {{"--batch-bytes", "1x99999999999999999999"},
       R"(--batch-bytes "1x99999999999999999999" is not a byte count: invalid digit found in string)"},
      {{"--batch-bytes", "0100"}, usage_after("--batch-bytes 100 is below 16384, the size one message may reach")},
      {{"--batch-bytes", "16383"}, usage_after("--batch-bytes 16383 is below 16384, the size one message may reach")},
      // A bad occurrence fails even when a later one would be valid.
      {{"--batch-bytes", "1", "--batch-bytes", "20000"},
       usage_after("--batch-bytes 1 is below 16384, the size one message may reach")},
  };
  for (const auto& c : cases) {
    const auto result = parse_args(c.args);
    ASSERT_FALSE(result.has_value()) << c.error;
    // The whole string is compared, usage included, so a change to the usage or to the quoting
    // style fails every case that carries it.
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(ParseArgs, AcceptedCommandLinesYieldTheirConfiguration) {
  // Each accepted case appends its extra arguments after these, so a repeated --db or --listen
  // overrides the base value.
  const std::vector<std::string> base = {"--listen", "127.0.0.1:8080", "--db", "q.db"};
  struct Case {
    std::vector<std::string> extra;
    ServerConfig expected;
  };
  std::vector<Case> cases;
  // Each case starts from minimal_config and changes only the fields its extra arguments should
  // set, so the untouched defaults are checked as well.
  auto add = [&](std::vector<std::string> extra, auto change) {
    ServerConfig config = minimal_config();
    change(config);
    cases.push_back({std::move(extra), std::move(config)});
  };
  // The delivery cases below imply the defaults: description delivery on, tools delivery off.
  add({}, [](ServerConfig&) {});
  add({"--db", "--other"}, [](ServerConfig& c) { c.db = "--other"; });
  add({"--db", ""}, [](ServerConfig& c) { c.db = ""; });
  add({"--listen", "[::1]:0"}, [](ServerConfig& c) {
    // Without a zone the third field stays 0; "[fe80::1%3]:9" below puts 3 there.
    c.listen = Ipv6SocketAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0};
  });
  add({"--listen", "[fe80::1%3]:9"}, [](ServerConfig& c) {
    c.listen = Ipv6SocketAddress{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 3};
  });
  // Not loopback: the parser only reads the address, start-up refuses it.
  add({"--listen", "0.0.0.0:65535"}, [](ServerConfig& c) { c.listen = Ipv4SocketAddress{{0, 0, 0, 0}, 65535}; });
  add({"--request-log", "log.jsonl", "--bearer-token-file", " tokens "}, [](ServerConfig& c) {
    c.request_log = "log.jsonl";
    // Values are kept verbatim: the spaces around " tokens " are not trimmed.
    c.bearer_token_file = " tokens ";
  });
  // The two description options may come in either order; they are stored as stream, then
  // subscription.
  add({"--description-subscription", "L", "--description-stream", "S"},
      [](ServerConfig& c) { c.description_subscription = DescriptionSubscription{"S", "L"}; });
  // Empty names are accepted; only supplying one of the pair is refused.
  add({"--description-stream", "", "--description-subscription", ""},
      [](ServerConfig& c) { c.description_subscription = DescriptionSubscription{"", ""}; });
  add({"--delivery", "description,tools"}, [](ServerConfig& c) { c.delivery.tools_delivery = true; });
  add({"--delivery", "tools"}, [](ServerConfig& c) {
    c.delivery.description_delivery = false;
    c.delivery.tools_delivery = true;
  });
  // A later --delivery replaces an earlier one rather than adding to it, so this ends at the
  // default.
  add({"--delivery", "tools", "--delivery", "description"}, [](ServerConfig&) {});
  // The expected config is unchanged, so 16384 is both the lowest accepted value and the default
  // batch_bytes.
  add({"--batch-bytes", "16384"}, [](ServerConfig&) {});
  // One leading plus is accepted, so "+20000" gives 20000; "+" and "++20000" are refused above.
  add({"--batch-bytes", "+20000"}, [](ServerConfig& c) { c.delivery.batch_bytes = 20000; });
  // The largest 64-bit unsigned value is accepted; one more, 18446744073709551616, is refused
  // above as too large.
  add({"--batch-bytes", "18446744073709551615"},
      [](ServerConfig& c) { c.delivery.batch_bytes = 18446744073709551615u; });
  // Any number of leading zeros is ignored, so this is 16385, one above the minimum. "0100" above
  // is read the same way, as 100, and refused.
  add({"--batch-bytes", "000000000000000000000000000016385"},
      [](ServerConfig& c) { c.delivery.batch_bytes = 16385; });

  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto result = parse_args(args);
    ASSERT_TRUE(result.has_value()) << (c.extra.empty() ? "" : c.extra[0]) << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.extra[0];
  }
}

}  // namespace
}  // namespace tolvarine
