/*
 * Turns each result record into one JSON object, ready to be written out and never read back.
 * Every public `to_json` runs its building lambda through `guarded`, so a JSON library error
 * becomes a panic rather than an exception reaching the caller. Variant records are taken apart
 * with `std::visit` and an `Overloaded` visitor, one lambda per alternative, and each lambda
 * writes that alternative's "status" tag and members. Nested records (acknowledgements, wait
 * reports, next receives, events, subscription entries) go through their own `to_json`, so each
 * nested conversion is guarded too.
 */
#include "api/results.h"

#include <string>

#include "api/panic.h"

namespace tolvarine {
namespace {

// Merges several lambdas into one visitor whose call operators are all of theirs, so `std::visit`
// calls the lambda matching the held alternative; an alternative with no matching lambda does not
// compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide, so `Overloaded{...}` takes its base types from the lambdas it is given.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Building a value from these records has no failure of its own; should the
// JSON library ever report one, the records are broken, not the input.
template <class Build>
Json guarded(Build build) {
  // Only `Json::exception` is caught; any other exception, such as `std::bad_alloc`, passes on to
  // the caller unchanged.
  try {
    return build();
  } catch (const Json::exception& e) {
    panic(std::string("api types serialize to JSON: ") + e.what());
  }
}

// Keeps the vector's order; an empty vector gives `[]`, never null.
Json events_json(const std::vector<EventEnvelope>& events) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(to_json(event));
  return out;
}

// Unlike the optional fields below, an absent value is written as null rather than left out, so a
// listing always has "next_after".
Json next_after_json(const std::optional<std::string>& next_after) {
  return next_after ? Json(*next_after) : Json(nullptr);
}

// An absent acknowledgement writes no key at all; a present one is converted through its own
// guarded `to_json`.
void put_optional(Json& out, const char* key, const std::optional<AckResult>& ack_result) {
  if (ack_result) out[key] = to_json(*ack_result);
}

// Same rule for a raw JSON value such as metadata: copied as it is when present, otherwise no key.
void put_optional(Json& out, const char* key, const std::optional<Json>& value) {
  if (value) out[key] = *value;
}

// Shared by the created and recovered variants, which have the same members and differ only in the
// status written.
template <class CreatedOrRecovered>
Json subscription_json(const char* status, const CreatedOrRecovered& record) {
  Json out = Json::object();
  out["status"] = status;
  out["handle"] = record.handle;
  out["stream"] = record.stream;
  out["label"] = record.label;
  put_optional(out, "metadata", record.metadata);
  return out;
}

}  // namespace

// Each enumerator has a case; only a value outside the enumeration, such as
// `static_cast<AckOutcome>(7)`, falls out of the switch and reaches the panic.
std::string_view ack_outcome_name(AckOutcome outcome) {
  switch (outcome) {
    case AckOutcome::committed: return "committed";
    case AckOutcome::already_acked: return "already_acked";
  }
  panic("an acknowledgement outcome outside its enumeration");
}

// Names are spelled as the enumerators, so `WaitEnd::commit` writes "commit".
std::string_view wait_end_name(WaitEnd end) {
  switch (end) {
    case WaitEnd::pending_batch: return "pending_batch";
    case WaitEnd::backlog: return "backlog";
    case WaitEnd::commit: return "commit";
    case WaitEnd::no_wait: return "no_wait";
    case WaitEnd::superseded: return "superseded";
  }
  panic("a wait end outside its enumeration");
}

Json to_json(const AckResult& record) {
  return guarded([&] {
    Json out = Json::object();
    out["batch_id"] = record.batch_id;
    out["outcome"] = ack_outcome_name(record.outcome);
    return out;
  });
}

// Gives a one-member object, for example `{"ended_by": "backlog"}`.
Json to_json(const WaitReport& record) {
  return guarded([&] {
    Json out = Json::object();
    out["ended_by"] = wait_end_name(record.ended_by);
    return out;
  });
}

Json to_json(const NextReceive& record) {
  return guarded([&] {
    Json out = Json::object();
    out["handle"] = record.handle;
    out["max_events"] = record.max_events;
    out["max_bytes"] = record.max_bytes;
    out["wait"] = record.wait;
    return out;
  });
}

// The payload goes in as a parsed value, so it nests as JSON in the envelope rather than as an
// escaped string.
Json to_json(const EventEnvelope& record) {
  return guarded([&] {
    Json out = Json::object();
    out["message_id"] = record.message_id;
    out["sequence"] = record.sequence;
    out["published_at"] = record.published_at;
    out["payload"] = record.payload;
    return out;
  });
}

Json to_json(const SubscriptionEntry& record) {
  return guarded([&] {
    Json out = Json::object();
    out["label"] = record.label;
    out["handle"] = record.handle;
    out["waiting"] = record.waiting;
    out["last_active_at"] = record.last_active_at;
    put_optional(out, "metadata", record.metadata);
    return out;
  });
}

// `out` is captured by reference and filled by whichever lambda matches, so the shared object is
// returned after the visit.
Json to_json(const StreamResult& record) {
  return guarded([&] {
    Json out = Json::object();
    std::visit(Overloaded{
                   [&](const StreamCreated& r) {
                     out["status"] = "created";
                     out["stream"] = r.stream;
                   },
                   [&](const StreamListed& r) {
                     out["status"] = "listed";
                     out["streams"] = r.streams;
                     out["next_after"] = next_after_json(r.next_after);
                   },
               },
               record);
    return out;
  });
}

// Each lambda returns its own object; `std::visit` needs every lambda here to return the same
// type, `Json`.
Json to_json(const SubscriptionResult& record) {
  return guarded([&] {
    return std::visit(
        Overloaded{
            [](const SubscriptionCreated& r) { return subscription_json("created", r); },
            [](const SubscriptionRecovered& r) { return subscription_json("recovered", r); },
            [](const SubscriptionDeleted& r) {
              Json out = Json::object();
              out["status"] = "deleted";
              out["stream"] = r.stream;
              out["label"] = r.label;
              return out;
            },
            [](const SubscriptionListed& r) {
              Json out = Json::object();
              out["status"] = "listed";
              out["stream"] = r.stream;
              Json entries = Json::array();
              // Each entry converts through its own guarded `to_json`, so its metadata too is left
              // out when absent.
              for (const auto& entry : r.subscriptions) entries.push_back(to_json(entry));
              out["subscriptions"] = std::move(entries);
              out["next_after"] = next_after_json(r.next_after);
              return out;
            },
        },
        record);
  });
}

Json to_json(const FollowResult& record) {
  return guarded([&] {
    Json out = Json::object();
    out["status"] = "following";
    out["agent"] = record.agent;
    out["stream"] = record.stream;
    out["label"] = record.label;
    out["handle"] = record.handle;
    return out;
  });
}

// "ack_result" appears only when the record holds one; every other member is always written.
Json to_json(const PublishResult& record) {
  return guarded([&] {
    Json out = Json::object();
    out["status"] = "published";
    out["stream"] = record.stream;
    out["message_id"] = record.message_id;
    out["sequence"] = record.sequence;
    out["published_at"] = record.published_at;
    put_optional(out, "ack_result", record.ack_result);
    return out;
  });
}

Json to_json(const ReceiveResult& record) {
  return guarded([&] {
    Json out = Json::object();
    std::visit(Overloaded{
                   [&](const ReceiveEvents& r) {
                     out["status"] = "events";
                     out["batch_id"] = r.batch_id;
                     out["delivery_attempt"] = r.delivery_attempt;
                     out["events"] = events_json(r.events);
                     out["has_more"] = r.has_more;
                     put_optional(out, "ack_result", r.ack_result);
                     out["wait"] = to_json(r.wait);
                     out["ack_after_handling"] = r.ack_after_handling;
                     out["next_receive"] = to_json(r.next_receive);
                   },
                   [&](const ReceiveEmpty& r) {
                     out["status"] = "empty";
                     put_optional(out, "ack_result", r.ack_result);
                     out["wait"] = to_json(r.wait);
                     out["next_receive"] = to_json(r.next_receive);
                   },
                   [&](const ReceiveAcked& r) {
                     out["status"] = "acked";
                     out["ack_result"] = to_json(r.ack_result);
                   },
                   [&](const ReceiveSuperseded& r) {
                     out["status"] = "superseded";
                     put_optional(out, "ack_result", r.ack_result);
                     out["wait"] = to_json(r.wait);
                   },
               },
               record);
    return out;
  });
}

Json to_json(const AckToolResult& record) {
  return guarded([&] {
    Json out = Json::object();
    std::visit(Overloaded{
                   [&](const AckToolAcked& r) {
                     out["status"] = "acked";
                     out["ack_result"] = to_json(r.ack_result);
                     out["acknowledged_batch"] = r.acknowledged_batch;
                   },
                   [&](const AckToolEmpty&) { out["status"] = "empty"; },
               },
               record);
    return out;
  });
}

// The same batch members as a receive delivery, without "ack_result", "wait" and "next_receive".
Json to_json(const InboxRead& record) {
  return guarded([&] {
    Json out = Json::object();
    std::visit(Overloaded{
                   [&](const InboxEvents& r) {
                     out["status"] = "events";
                     out["batch_id"] = r.batch_id;
                     out["delivery_attempt"] = r.delivery_attempt;
                     out["events"] = events_json(r.events);
                     out["has_more"] = r.has_more;
                     out["ack_after_handling"] = r.ack_after_handling;
                   },
                   [&](const InboxEmpty&) { out["status"] = "empty"; },
               },
               record);
    return out;
  });
}

Json superseded_result_json(std::string_view /*handle*/, std::uint64_t /*max_events*/,
                            std::uint64_t /*max_bytes*/, bool /*wait*/,
                            const std::optional<AckResult>& ack_result) {
  // Builds a superseded receive holding the given acknowledgement, if any, with ended_by
  // "superseded".
  return to_json(ReceiveResult{ReceiveSuperseded{ack_result, WaitReport{WaitEnd::superseded}}});
}

Json no_wait_result_json(std::string_view handle, std::uint64_t max_events, std::uint64_t max_bytes,
                         bool wait, const std::optional<AckResult>& ack_result) {
  // The handle is copied into an owned string, since `NextReceive` keeps it beyond this call.
  return to_json(ReceiveResult{ReceiveEmpty{
      ack_result,
      WaitReport{WaitEnd::no_wait},
      NextReceive{std::string(handle), max_events, max_bytes, wait},
  }});
}

}  // namespace tolvarine
