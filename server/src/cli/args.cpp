/*
 * Turns the process arguments into a ServerConfig, or into one error text. parse_args first
 * refuses any argument that is not UTF-8. It then walks the list two at a time as name and value,
 * so a value is never read as a name, and each option overwrites what an earlier occurrence set.
 * parse_u64 and parse_delivery check single values, and with_usage adds the usage line to a
 * failure. The checks that need the whole list, the description pair and the two required options,
 * run only after the loop.
 */
#include "cli/args.h"

#include <cstdint>
#include <optional>

#include "api/quoted_form.h"
#include "api/unicode_text.h"

namespace tolvarine {
namespace {

using Failure = Unexpected<std::string>;

Failure with_usage(std::string line) {
  line += '\n';
  line += kUsage;
  return Failure(std::move(line));
}

// An unsigned 64-bit decimal: an optional "+", then ASCII digits only. The
// texts of the failures are the ones operators already know from other
// tools, and the first fault from the left decides.
Expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (text.empty()) return Unexpected<std::string_view>("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" has no digits and gets the invalid-digit text, not the empty-string one.
    if (digits.empty()) return Unexpected<std::string_view>("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Unexpected<std::string_view>("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value * 10 + digit never wraps. For "18446744073709551616",
    // value is 1844674407370955161 at the last digit and (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, so it fails; a final 5 would pass.
    if (value > (UINT64_MAX - digit) / 10) {
      return Unexpected<std::string_view>("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

// One occurrence of --delivery decides both flags on its own.
Expected<DeliverySettings, std::string> parse_delivery(std::string_view value,
                                                       DeliverySettings settings) {
  // Both flags start off, so an earlier --delivery leaves no trace, while the other fields such as
  // batch_bytes carry over from the settings passed in.
  settings.description_delivery = false;
  settings.tools_delivery = false;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    // Every comma-separated part must be one of the two words: an empty value, a trailing comma or
    // "tools,,description" produces an empty part and fails.
    const std::string_view part = rest.substr(0, comma);
    bool* flag = nullptr;
    if (part == "description") {
      flag = &settings.description_delivery;
    } else if (part == "tools") {
      flag = &settings.tools_delivery;
    } else {
      return with_usage("--delivery " + quoted_form(value) + ": " + quoted_form(part) +
                        " is neither description nor tools");
    }
    if (*flag) {
      return with_usage("--delivery " + quoted_form(value) + " names " + std::string(part) + " twice");
    }
    *flag = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return settings;
}

}  // namespace

Expected<ServerConfig, std::string> parse_args(const std::vector<std::string>& args) {
  // An argument that is not text can be neither a name nor a value, and
  // would garble any message that showed it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      return Failure("argument " + std::to_string(i + 1) + " is not valid UTF-8 text");
    }
  }

  std::optional<SocketAddress> listen;
  std::optional<std::string> db;
  std::optional<std::string> description_stream;
  std::optional<std::string> description_label;
  ServerConfig config;

  // Steps two at a time; with an odd count the final name fails as needing a value before it is
  // even matched against the known names.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (i + 1 == args.size()) return with_usage(name + " needs a value");
    const std::string& value = args[i + 1];

    if (name == "--listen") {
      listen = parse_socket_address(value);
      if (!listen) {
        return Failure("--listen " + quoted_form(value) +
                       " is not an address and port: invalid socket address syntax");
      }
    } else if (name == "--db") {
      db = value;
    } else if (name == "--request-log") {
      config.request_log = value;
    } else if (name == "--description-stream") {
      description_stream = value;
    } else if (name == "--description-subscription") {
      description_label = value;
    } else if (name == "--delivery") {
      // The current settings go in so that a --batch-bytes seen earlier survives this option.
      auto delivery = parse_delivery(value, config.delivery);
      if (!delivery) return Failure(std::move(delivery).error());
      config.delivery = *delivery;
    } else if (name == "--batch-bytes") {
      const auto bytes = parse_u64(value);
      if (!bytes) {
        return Failure("--batch-bytes " + quoted_form(value) +
                       " is not a byte count: " + std::string(bytes.error()));
      }
      // The message shows the parsed number rather than the argument text, so "+007" appears as 7.
      if (*bytes < kMinBatchBytes) {
        return with_usage("--batch-bytes " + std::to_string(*bytes) + " is below " +
                          std::to_string(kMinBatchBytes) + ", the size one message may reach");
      }
      config.delivery.batch_bytes = *bytes;
    } else if (name == "--bearer-token-file") {
      config.bearer_token_file = value;
    } else {
      return with_usage("unknown argument " + quoted_form(name));
    }
  }

  // Checked before the required options, so a lone description option is reported even when
  // --listen is missing too.
  if (description_stream.has_value() != description_label.has_value()) {
    return with_usage("description stream and subscription must be supplied together");
  }
  if (description_stream) {
    config.description_subscription =
        DescriptionSubscription{std::move(*description_stream), std::move(*description_label)};
  }
  if (!listen) return with_usage("--listen is required");
  if (!db) return with_usage("--db is required");
  config.listen = *listen;
  config.db = std::move(*db);
  return config;
}

}  // namespace tolvarine
