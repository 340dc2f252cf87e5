#include "api/args.h"

#include "api/arg_reader.h"

namespace tolvarine {
namespace {

// Field lists in declared order: the order of names in refusals and of the
// search for missing fields.

constexpr ArgField<StreamArgs::Create> kStreamCreateFields[] = {
    {"name", &StreamArgs::Create::name},
};
constexpr ArgField<StreamArgs::List> kStreamListFields[] = {
    {"after", &StreamArgs::List::after},
    {"limit", &StreamArgs::List::limit},
};
constexpr ArgVariant<StreamArgs> kStreamVariants[] = {
    {"create", read_arg_variant<StreamArgs, StreamArgs::Create, kStreamCreateFields>},
    {"list", read_arg_variant<StreamArgs, StreamArgs::List, kStreamListFields>},
};

constexpr ArgField<SubscriptionArgs::Create> kSubscriptionCreateFields[] = {
    {"stream", &SubscriptionArgs::Create::stream, default_stream()},
    {"label", &SubscriptionArgs::Create::label},
    {"start_at", &SubscriptionArgs::Create::start_at},
    {"metadata", &SubscriptionArgs::Create::metadata},
};
constexpr ArgField<SubscriptionArgs::Recover> kSubscriptionRecoverFields[] = {
    {"stream", &SubscriptionArgs::Recover::stream, default_stream()},
    {"label", &SubscriptionArgs::Recover::label},
    {"metadata", &SubscriptionArgs::Recover::metadata},
};
constexpr ArgField<SubscriptionArgs::Delete> kSubscriptionDeleteFields[] = {
    {"stream", &SubscriptionArgs::Delete::stream, default_stream()},
    {"label", &SubscriptionArgs::Delete::label},
};
constexpr ArgField<SubscriptionArgs::List> kSubscriptionListFields[] = {
    {"stream", &SubscriptionArgs::List::stream, default_stream()},
    {"after", &SubscriptionArgs::List::after},
    {"limit", &SubscriptionArgs::List::limit},
};
constexpr ArgVariant<SubscriptionArgs> kSubscriptionVariants[] = {
    {"create",
     read_arg_variant<SubscriptionArgs, SubscriptionArgs::Create, kSubscriptionCreateFields>},
    {"recover",
     read_arg_variant<SubscriptionArgs, SubscriptionArgs::Recover, kSubscriptionRecoverFields>},
    {"delete",
     read_arg_variant<SubscriptionArgs, SubscriptionArgs::Delete, kSubscriptionDeleteFields>},
    {"list", read_arg_variant<SubscriptionArgs, SubscriptionArgs::List, kSubscriptionListFields>},
};

constexpr ArgField<FollowArgs> kFollowFields[] = {
    {"stream", &FollowArgs::stream},
};

constexpr ArgField<PublishArgs> kPublishFields[] = {
    {"stream", &PublishArgs::stream},
    {"idempotency_key", &PublishArgs::idempotency_key},
    {"payload", &PublishArgs::payload},
    {"from", &PublishArgs::from},
    {"to", &PublishArgs::to},
    {"ack", &PublishArgs::ack},
};

constexpr ArgField<ReceiveArgs> kReceiveFields[] = {
    {"handle", &ReceiveArgs::handle},
    {"max_events", &ReceiveArgs::max_events},
    {"max_bytes", &ReceiveArgs::max_bytes},
    {"wait", &ReceiveArgs::wait},
    {"ack", &ReceiveArgs::ack},
};

}  // namespace

ArgRead<StreamArgs> deserialize_stream_args(const Json& arguments) {
  return read_tagged_arg_record<StreamArgs>(arguments, kStreamVariants);
}

ArgRead<SubscriptionArgs> deserialize_subscription_args(const Json& arguments) {
  return read_tagged_arg_record<SubscriptionArgs>(arguments, kSubscriptionVariants);
}

ArgRead<FollowArgs> deserialize_follow_args(const Json& arguments) {
  return read_arg_record(arguments, kFollowFields);
}

ArgRead<PublishArgs> deserialize_publish_args(const Json& arguments) {
  return read_arg_record(arguments, kPublishFields);
}

ArgRead<ReceiveArgs> deserialize_receive_args(const Json& arguments) {
  return read_arg_record(arguments, kReceiveFields);
}

}  // namespace tolvarine
