// The inbox resource: its template, reads, and the watchers that
// resources/subscribe starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/inbox_fixture.h"
#include "tools/inbox_subscriptions.h"

namespace tolvarine::testing {
namespace {

constexpr std::string_view kNotFound = "no subscription has an inbox at that address";

class InboxResource : public InboxTest {
 protected:
  // The InboxRead inside a read result.
  static Json inbox_read(const Json& result) {
    return Json::parse(result.at("contents").at(0).at("text").get<std::string>());
  }
  static Json uri_params(const std::string& address) { return Json{{"uri", address}}; }
  static Json updated(const std::string& address) {
    return Json{{"jsonrpc", "2.0"}, {"method", "notifications/resources/updated"}, {"params", uri_params(address)}};
  }
};

TEST_F(InboxResource, TemplatesListHoldsTheOneInboxTemplateInEveryEra) {
  auto base = base_agent();
  const Json expected_template{
      {"uriTemplate", "tolvarine://inbox/{handle}"},
      {"name", "inbox"},
      {"title", "Subscription inbox"},
      {"description",
       "The pending batch of the subscription with this handle. Subscribe to it to be told whenever a message is "
       "committed; reading it delivers the batch but acknowledges nothing. After handling every event, acknowledge "
       "with receive: max_events 0 and ack set to ack_after_handling."},
      {"mimeType", "application/json"}};

  auto older = open_session(base, "2025-11-25");
  Json listed = older->request("resources/templates/list", Json{{"cursor", "anything"}}).result();
  EXPECT_EQ(listed, (Json{{"resourceTemplates", Json::array({expected_template})}}));

  auto newest = open_session(base, "2026-07-28");
  listed = newest->request("resources/templates/list", Json::object(), modern_meta()).result();
  EXPECT_EQ(listed, (Json{{"resultType", "complete"},
                          {"resourceTemplates", Json::array({expected_template})},
                          {"ttlMs", 0},
                          {"cacheScope", "private"}}));
}

TEST_F(InboxResource, ReadsDeliverThePendingBatchAgainWithoutAcknowledging) {
  const std::string me = subscribe("me");
  publish("other");
  publish("other");
  auto base = base_agent();
  auto session = open_session(base, "2025-11-25");

  const Json first = session->request("resources/read", uri_params(address_of(me))).result();
  const Json second = session->request("resources/read", uri_params(address_of(me))).result();
  ASSERT_EQ(first.at("contents").size(), 1u);
  EXPECT_EQ(first.at("contents").at(0).at("uri"), address_of(me));
  EXPECT_EQ(first.at("contents").at(0).at("mimeType"), "application/json");
  // Older protocols get neither the result type nor the cache hints.
  EXPECT_FALSE(first.contains("resultType"));
  EXPECT_FALSE(first.contains("ttlMs"));
  EXPECT_FALSE(first.contains("cacheScope"));

  const Json batch = inbox_read(first);
  EXPECT_EQ(batch.at("status"), "events");
  EXPECT_EQ(batch.at("events").size(), 2u);
  EXPECT_EQ(batch.at("delivery_attempt"), 1);
  EXPECT_EQ(inbox_read(second).at("batch_id"), batch.at("batch_id"));
  EXPECT_EQ(inbox_read(second).at("delivery_attempt"), 2);

  // The newest protocol is told never to cache an inbox.
  auto newest = open_session(base, "2026-07-28");
  const Json third = newest->request("resources/read", uri_params(address_of(me)), modern_meta()).result();
  EXPECT_EQ(third.at("resultType"), "complete");
  EXPECT_EQ(third.at("ttlMs"), 0);
  EXPECT_EQ(third.at("cacheScope"), "private");
  EXPECT_EQ(inbox_read(third).at("delivery_attempt"), 3);
}

TEST_F(InboxResource, AnEmptyReadMovesTheCommittedPositionPastWhatItCannotDeliver) {
  const std::string me = subscribe("me");
  subscribe("other");
  publish("me");                        // its own message
  publish("other", std::string("other"));  // addressed to someone else
  auto session = open_session(base_agent());

  const Json read = session->request("resources/read", uri_params(address_of(me))).result();
  EXPECT_EQ(read.at("contents").at(0).at("text"), R"({"status":"empty"})");
  EXPECT_EQ(last_sequence(), 2);
  EXPECT_EQ(committed_sequence(me), 2);
}

TEST_F(InboxResource, AWrongAddressIsNotFoundInTheCodeOfEachEra) {
  const std::string gone = subscribe("gone");
  delete_subscription("gone");
  auto base = base_agent();
  auto older = open_session(base, "2025-11-25");
  auto newest = open_session(base, "2026-07-28");
  const std::vector<std::string> addresses = {
      "not an address", "tolvarine://inbox/", "tolvarine://inbox/sub_0123456789abcdef0123456789abcdef",
      address_of(gone), "TOLVARINE://inbox/" + gone, address_of(gone) + "/x"};
  for (const std::string& address : addresses) {
    for (const char* method : {"resources/read", "resources/subscribe", "resources/unsubscribe"}) {
      Reply reply = older->request(method, uri_params(address));
      EXPECT_EQ(reply.error().code, -32002) << method << " " << address;
      EXPECT_EQ(reply.error().message, kNotFound);
      EXPECT_FALSE(reply.error().data.has_value());
    }
    Reply reply = newest->request("resources/read", uri_params(address), modern_meta());
    EXPECT_EQ(reply.error().code, -32602) << address;
    EXPECT_EQ(reply.error().message, kNotFound);
  }
  EXPECT_EQ(base->inbox_subscriptions()->size(), 0u);
}

TEST_F(InboxResource, AReadTooLargeForItsResponseIsRefusedAndLeavesTheBatchUnsealed) {
  const std::string me = subscribe("me");
  publish("other");
  auto session = open_session(base_agent());
  // The id travels in the response, so a long one pushes it over the limit.
  const RequestId long_id(std::string(16400, 'i'));
  Reply refused = session->start_with_id(long_id, "resources/read", uri_params(address_of(me))).get();
  EXPECT_EQ(refused.error().code, -32603);
  ASSERT_TRUE(refused.error().data.has_value());
  EXPECT_EQ(refused.error().data->at("code"), "batch_exceeds_bounds");
  EXPECT_EQ(refused.error().data->at("details").at("max_bytes"), 16384);

  // Rolled back: the next read seals the batch and counts its first attempt.
  const Json read = session->request("resources/read", uri_params(address_of(me))).result();
  EXPECT_EQ(inbox_read(read).at("delivery_attempt"), 1);
  EXPECT_EQ(committed_sequence(me), 0);
}

TEST_F(InboxResource, SubscribingNotifiesAtOnceWhenSomethingIsPending) {
  const std::string me = subscribe("me");
  publish("other");
  auto session = open_session(base_agent());
  EXPECT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  EXPECT_EQ(session->wait_for_standalone(1), std::vector<Json>{updated(address_of(me))});
}

TEST_F(InboxResource, SubscribingNotifiesOncePerDeliverableCommitAndNeverForOthers) {
  const std::string me = subscribe("me");
  subscribe("other");
  auto session = open_session(base_agent());
  ASSERT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  // Parked after its first check, which found nothing, on its label's
  // channel.
  wait_until([&] { return commit_waiters(me) == 1; }, "the watcher's first check");
  std::optional<LabelCommitReceiver> parked_on;
  parked_on.emplace(queue()->signals()->watch_commits_for(stream_id_of(me), "me", "sub_observer", 0));

  // Commits that leave nothing deliverable do not even wake it: the channel
  // is not raised, so nothing can be announced for them.
  publish("me");
  publish("other", std::string("other"));
  EXPECT_FALSE(parked_on->has_changed());
  EXPECT_EQ(commit_waiters(me), 1u);
  EXPECT_TRUE(session->take_standalone().empty());

  // Each deliverable commit wakes it (the raise takes it off the channel
  // before the publish returns) and announces once: once it is parked
  // again, having announced, nothing more is on its way.
  const std::pair<std::string, std::optional<std::string>> deliverable[] = {
      {"other", std::nullopt}, {"other", std::string("me")}};
  for (const auto& [from, to] : deliverable) {
    publish(from, to);
    wait_until([&] { return commit_waiters(me) == 1; }, "the watcher handling the commit");
    EXPECT_EQ(session->take_standalone(), std::vector<Json>{updated(address_of(me))}) << to.value_or("all");
  }
  EXPECT_TRUE(parked_on->has_changed());
}

TEST_F(InboxResource, ResubscribingReplacesTheWatcherAndUnsubscribingEndsIt) {
  const std::string me = subscribe("me");
  publish("other");
  auto base = base_agent();
  auto session = open_session(base);
  const auto& registry = *base->inbox_subscriptions();
  const CancellationToken& session_token = session->agent()->cancellation();

  ASSERT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  EXPECT_EQ(session->wait_for_standalone(1).size(), 1u);
  // The new watcher makes its own first check; the old one ends.
  ASSERT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  EXPECT_EQ(session->wait_for_standalone(1).size(), 1u);
  wait_until([&] { return session_token.waiter_count() == 1 && commit_waiters(me) == 1; },
             "one watcher left after resubscribing");
  EXPECT_EQ(registry.size(), 1u);

  // A second session's watcher of the same inbox is its own.
  auto other = open_session(base);
  ASSERT_EQ(other->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  EXPECT_EQ(other->wait_for_standalone(1).size(), 1u);
  EXPECT_EQ(registry.size(), 2u);

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(session->request("resources/unsubscribe", uri_params(address_of(me))).result(), Json::object());
  }
  wait_until([&] { return session_token.waiter_count() == 0 && commit_waiters(me) == 1; },
             "the unsubscribed watcher's end");
  EXPECT_EQ(registry.size(), 1u);
  // Never subscribed at all: still {}.
  const std::string never = subscribe("never");
  EXPECT_EQ(session->request("resources/unsubscribe", uri_params(address_of(never))).result(), Json::object());
}

TEST_F(InboxResource, WithoutAUsableSessionIdNothingIsRegistered) {
  const std::string me = subscribe("me");
  auto base = base_agent();
  auto session = open_session(base);
  const auto& registry = *base->inbox_subscriptions();
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("\x01id"), std::optional<std::string>("caf\xc3\xa9")}) {
    session->set_session_header(header);
    for (const char* method : {"resources/subscribe", "resources/unsubscribe"}) {
      Reply reply = session->request(method, uri_params(address_of(me)));
      EXPECT_EQ(reply.error(), rpc_error(-32600, "resources/subscribe needs an MCP session")) << method;
    }
    // The address is checked first.
    EXPECT_EQ(session->request("resources/subscribe", uri_params("tolvarine://inbox/")).error().code, -32002);
  }
  EXPECT_EQ(registry.size(), 0u);

  // A tab is text, and an empty value is an id like any other.
  for (const std::string header : {"", "a\tb"}) {
    session->set_session_header(header);
    EXPECT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  }
  EXPECT_EQ(registry.size(), 2u);
}

TEST_F(InboxResource, AWatcherOfAClosedSessionEndsInsteadOfWaitingForRoom) {
  const std::string me = subscribe("me");
  auto base = base_agent();
  auto session = open_session(base);
  ASSERT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
  wait_until([&] { return commit_waiters(me) == 1; }, "the watcher's first check");
  // Nobody reads the session's notifications: after 16 the watcher waits for
  // room, and the session then goes away under it (its Agent stays, as while
  // a request of the session still runs).
  for (int held = 0; held < 16; ++held) {
    publish("other");
    wait_until([&] { return commit_waiters(me) == 1; }, "a held notification");
  }
  publish("other");
  session->session()->close();
  wait_until([&] { return base->inbox_subscriptions()->size() == 0 && commit_waiters(me) == 0; },
             "the watcher's end");
}

TEST_F(InboxResource, NoWatcherOutlivesItsSession) {
  const std::string me = subscribe("me");
  auto base = base_agent();
  for (int round = 0; round < 1000; ++round) {
    auto session = open_session(base);
    ASSERT_EQ(session->request("resources/subscribe", uri_params(address_of(me))).result(), Json::object());
    session->close();
  }
  // They go with their sessions' Agents, before any commit.
  wait_until([&] { return base->inbox_subscriptions()->size() == 0 && commit_waiters(me) == 0; },
             "every watcher's end");
  publish("other");
  EXPECT_EQ(base->inbox_subscriptions()->size(), 0u);
  EXPECT_EQ(commit_waiters(me), 0u);
}

}  // namespace
}  // namespace tolvarine::testing
