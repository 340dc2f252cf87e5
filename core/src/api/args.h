// The argument records of the tools and their readers.
//
// A reader takes a tool call's arguments (always a JSON object; callers pass
// {} for a call without arguments) and yields the record or the refusal text
// that the queue reports as invalid_arguments "invalid arguments: {}". The
// readers check shape and JSON types only; lengths, characters and bounds are
// judged later on the record. Unknown members are refused.
//
// `StreamArgs` and `SubscriptionArgs` are tagged by the member "action", whose
// value picks the variant; the other three records are plain objects.
// Optional fields are absent when their member is absent or null; an absent
// subscription `stream` reads as default_stream(). The records carry no other
// defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/expected.h"
#include "api/json.h"

namespace tolvarine {

// Where a new subscription starts reading, declared in this order.
enum class StartAt : std::uint8_t { earliest, latest };

// The stream of a subscription action that names none.
constexpr std::string_view default_stream() { return "agents"; }

struct StreamArgs {
  struct Create {
    std::string name;
    bool operator==(const Create&) const = default;
  };
  struct List {
    std::optional<std::string> after{};
    std::optional<std::uint64_t> limit{};
    bool operator==(const List&) const = default;
  };
  std::variant<Create, List> action;
  bool operator==(const StreamArgs&) const = default;
};

struct SubscriptionArgs {
  struct Create {
    std::string stream;
    std::optional<std::string> label{};
    std::optional<StartAt> start_at{};
    std::optional<Json> metadata{};  // a JSON object when present
    bool operator==(const Create&) const = default;
  };
  struct Recover {
    std::string stream;
    std::string label;
    std::optional<Json> metadata{};  // a JSON object when present
    bool operator==(const Recover&) const = default;
  };
  struct Delete {
    std::string stream;
    std::string label;
    bool operator==(const Delete&) const = default;
  };
  struct List {
    std::string stream;
    std::optional<std::string> after{};
    std::optional<std::uint64_t> limit{};
    bool operator==(const List&) const = default;
  };
  std::variant<Create, Recover, Delete, List> action;
  bool operator==(const SubscriptionArgs&) const = default;
};

struct FollowArgs {
  std::string stream;
  bool operator==(const FollowArgs&) const = default;
};

struct PublishArgs {
  std::string stream;
  std::string idempotency_key;
  Json payload;  // any JSON value; null is a payload, not an absent one
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<std::string> ack{};
  bool operator==(const PublishArgs&) const = default;
};

struct ReceiveArgs {
  std::string handle;
  std::uint64_t max_events = 0;
  std::optional<std::uint64_t> max_bytes{};
  std::optional<bool> wait{};
  std::optional<std::string> ack{};
  bool operator==(const ReceiveArgs&) const = default;
};

// A record, or the text of the first refusal met.
template <class T>
using ArgRead = Expected<T, std::string>;

ArgRead<StreamArgs> deserialize_stream_args(const Json& arguments);
ArgRead<SubscriptionArgs> deserialize_subscription_args(const Json& arguments);
ArgRead<FollowArgs> deserialize_follow_args(const Json& arguments);
ArgRead<PublishArgs> deserialize_publish_args(const Json& arguments);
ArgRead<ReceiveArgs> deserialize_receive_args(const Json& arguments);

}  // namespace tolvarine
