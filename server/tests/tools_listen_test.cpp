// subscriptions/listen: the honoured filter, the notifications it carries,
// and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "queue/operations.h"
#include "support/held_lane.h"
#include "support/inbox_fixture.h"
#include "tools/listen.h"
#include "tools/listen_filter.h"
#include "tools/listen_tool_changes.h"

namespace tolvarine::testing {
namespace {

// Fixture for subscriptions/listen. Its helpers build the request and the exact JSON each
// notification and final result must equal. The tests compare whole objects, so any extra or
// missing member fails them.
class Listen : public InboxTest {
 protected:
  // The filter goes in as the "notifications" member, which is the only member the
  // malformed-filter test shows being checked.
  static Json listen_params(Json filter) { return Json{{"notifications", std::move(filter)}}; }
  // Starts the listen without waiting for its reply. The tests expect the first request on a fresh
  // session to carry id 1, so every expected notification here uses 1.
  static PendingRequest listen(AgentSession& session, Json filter) {
    return session.start("subscriptions/listen", listen_params(std::move(filter)), modern_meta());
  }
  // A notification as a listen with request id `id` sends it.
  static Json tagged(std::string method, Json params, std::int64_t id) {
    // The listen's own request id goes in _meta as the subscription id, so a client can tell which
    // listen a notification belongs to.
    params["_meta"] = Json{{"io.modelcontextprotocol/subscriptionId", id}};
    return Json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  }
  // The acknowledgement repeats the honoured filter, which can differ from the requested one,
  // under params.notifications.
  static Json acknowledged(Json filter, std::int64_t id) {
    return tagged("notifications/subscriptions/acknowledged", Json{{"notifications", std::move(filter)}}, id);
  }
  static Json updated(const std::string& address, std::int64_t id) {
    return tagged("notifications/resources/updated", Json{{"uri", address}}, id);
  }
  static Json tools_changed(std::int64_t id) {
    return tagged("notifications/tools/list_changed", Json::object(), id);
  }
  // The result of a listen that ended without error, whether it was cancelled or its session
  // closed. It is a complete result whose _meta carries the subscription id and the server record.
  static Json listen_result(std::int64_t id) {
    return Json{{"resultType", "complete"},
                {"_meta",
                 {{"io.modelcontextprotocol/subscriptionId", id},
                  {"io.modelcontextprotocol/serverInfo", {{"name", "tolvarine"}, {"version", "0.1.0"}}}}}};
  }
  // Each session is opened at protocol version 2026-07-28.
  std::unique_ptr<AgentSession> newest_session(const std::shared_ptr<Agent>& endpoint) {
    return open_session(endpoint, "2026-07-28");
  }
};

TEST_F(Listen, TheAcknowledgementShowsTheHonouredFilter) {
  const std::string me = subscribe("me");
  // A well-formed inbox address whose subscription does not exist.
  const std::string unknown = address_of("sub_0123456789abcdef0123456789abcdef");
  auto base = base_agent();
  auto bound = base_agent(DescriptionBinding{"agents", "me", me});
  auto agent_route = agent_route_template(*base);
  struct Case {
    const char* what;
    std::shared_ptr<Agent> endpoint;
    Json requested;
    Json honoured;
  };
  // Asks for every kind at once. The address list mixes an unknown subscription, a string that is
  // no inbox address, and one real address twice.
  const Json all_kinds{{"toolsListChanged", true},
                       {"promptsListChanged", true},
                       {"resourcesListChanged", true},
                       {"resourceSubscriptions", {unknown, "x", address_of(me), address_of(me)}}};
  // promptsListChanged and resourcesListChanged are dropped in every case. toolsListChanged
  // survives only on a bound endpoint or the agent route. Known addresses keep their order and
  // their duplicates, while unknown and unreadable ones vanish. A false flag or an empty list
  // leaves nothing, so the acknowledgement carries {}.
  const std::vector<Case> cases = {
      {"plain endpoint", base, all_kinds, {{"resourceSubscriptions", {address_of(me), address_of(me)}}}},
      {"bound endpoint", bound, all_kinds,
       {{"toolsListChanged", true}, {"resourceSubscriptions", {address_of(me), address_of(me)}}}},
      {"agent route", agent_route, {{"toolsListChanged", true}, {"resourceSubscriptions", {unknown}}},
       {{"toolsListChanged", true}}},
      {"flags set false", agent_route, {{"toolsListChanged", false}, {"resourceSubscriptions", Json::array()}},
       Json::object()},
  };
  // Each case gets a fresh session, so each listen is request 1 there.
  for (const Case& c : cases) {
    auto session = newest_session(c.endpoint);
    session->set_agent_name("ann");
    PendingRequest pending = listen(*session, c.requested);
    // The acknowledgement is always the listen's first notification.
    std::vector<Json> first = pending.wait_for_notifications(1);
    EXPECT_EQ(first.front(), acknowledged(c.honoured, 1)) << c.what;
    // The listen stays open until it is cancelled, and a cancel ends it with the normal result
    // rather than an error.
    pending.cancel();
    EXPECT_EQ(pending.get().result(), listen_result(1)) << c.what;
  }
}

// Nothing here can be honoured. The only address belongs to no subscription, and toolsListChanged
// is dropped on an unbound plain endpoint. The listen ends by itself right after acknowledging {},
// so get() returns without a cancel.
TEST_F(Listen, ANothingFilterAnswersRightAfterTheAcknowledgement) {
  auto session = newest_session(base_agent());
  Reply reply = listen(*session, Json{{"resourceSubscriptions", {address_of("sub_gone")}}, {"toolsListChanged", true}})
                    .get();
  EXPECT_EQ(reply.notifications, std::vector<Json>{acknowledged(Json::object(), 1)});
  EXPECT_EQ(reply.result(), listen_result(1));
}

// Each shape fails with JSON-RPC -32602 before any acknowledgement. The shapes are: no
// notifications member, a non-object, a non-boolean flag, an address given as a string instead of
// an array, and a non-string array element.
TEST_F(Listen, MalformedFiltersAreInvalidParams) {
  auto session = newest_session(base_agent());
  for (const Json& params : {Json::object(), Json{{"notifications", 1}},
                             Json{{"notifications", {{"toolsListChanged", "yes"}}}},
                             Json{{"notifications", {{"resourceSubscriptions", "tolvarine://inbox/sub_x"}}}},
                             Json{{"notifications", {{"resourceSubscriptions", {1}}}}}}) {
    Reply reply = session->request("subscriptions/listen", params, modern_meta());
    EXPECT_EQ(reply.error().code, -32602) << params.dump();
    EXPECT_TRUE(reply.notifications.empty());
  }
}

// The list holds kMaxListenAddresses + 40 copies of one valid address. The honoured list comes
// back at exactly kMaxListenAddresses, so the excess is cut off and the copies are not merged.
TEST_F(Listen, OnlyTheFirstAddressesOfALongListAreExamined) {
  const std::string me = subscribe("me");
  auto session = newest_session(base_agent());
  Json many = Json::array();
  for (std::size_t i = 0; i < kMaxListenAddresses + 40; ++i) many.push_back(address_of(me));
  PendingRequest pending = listen(*session, Json{{"resourceSubscriptions", many}});
  Json ack = pending.wait_for_notifications(1).front();
  EXPECT_EQ(ack["params"]["notifications"]["resourceSubscriptions"].size(), kMaxListenAddresses);
  pending.cancel();
  // Waits for the cancelled listen to finish before the test ends.
  pending.get();
}

TEST_F(Listen, InboxUpdatesComeOnTheListenTaggedWithItsId) {
  const std::string me = subscribe("me");
  const std::string you = subscribe("you");
  // me's inbox already holds a message when the listen starts, and you's inbox does not, as the
  // expectations below show.
  publish("other", std::string("me"));
  auto session = newest_session(base_agent());
  PendingRequest pending = listen(*session, Json{{"resourceSubscriptions", {address_of(me), address_of(you)}}});

  // The acknowledgement first, then the inbox that already holds something.
  std::vector<Json> first = pending.wait_for_notifications(2);
  EXPECT_EQ(first, (std::vector<Json>{
                       acknowledged(Json{{"resourceSubscriptions", {address_of(me), address_of(you)}}}, 1),
                       updated(address_of(me), 1)}));
  // Waits until a watcher for each address is blocked on the next commit, so the publish below
  // happens after both are waiting.
  wait_until([&] { return commit_waiters(me) == 2; }, "both watchers' first checks");

  // A message to both: one notification per address, in no fixed order.
  publish("other");
  // The count is cumulative over the listen: 4 means the two notifications seen above plus two
  // more. Only the two new ones are returned.
  std::vector<Json> both = pending.wait_for_notifications(4);
  std::vector<Json> expected = {updated(address_of(me), 1), updated(address_of(you), 1)};
  // Sorting both sides by their serialized text makes the comparison ignore the order in which the
  // two updates arrive.
  const auto by_text = [](const Json& a, const Json& b) { return a.dump() < b.dump(); };
  std::sort(both.begin(), both.end(), by_text);
  std::sort(expected.begin(), expected.end(), by_text);
  EXPECT_EQ(both, expected);

  pending.cancel();
  Reply reply = pending.get();
  EXPECT_EQ(reply.result(), listen_result(1));
  // Ended: nothing of the listen waits for commits, and a later commit
  // reaches no one.
  wait_until([&] { return commit_waiters(me) == 0; }, "the watchers' end");
}

TEST_F(Listen, ToolChangesOfTheBoundSubscriptionComeOnTheListen) {
  const std::string me = subscribe("me");
  auto base = base_agent(DescriptionBinding{"agents", "me", me});
  auto session = newest_session(base);
  // The count is taken before the listen because the bound endpoint may already hold receivers.
  // The listen must add exactly one and remove it when it ends.
  const std::size_t receivers_before = base->tool_list_changes().receiver_count();
  PendingRequest pending = listen(*session, Json{{"toolsListChanged", true}});
  EXPECT_EQ(pending.wait_for_notifications(1), std::vector<Json>{acknowledged(Json{{"toolsListChanged", true}}, 1)});
  // A change sent before the listen's receiver exists would not reach it, hence this wait.
  wait_until([&] { return base->tool_list_changes().receiver_count() == receivers_before + 1; },
             "the listen's receiver");

  // In channel order: only the changes that concern "me" notify, and a
  // Rebound off the agent route concerns nobody.
  const std::vector<ToolListChange> changes = {
      Published{"agents", "me", std::nullopt},   // its own message
      Published{"agents", "x", std::string("y")},  // to another label
      Published{"other", "x", std::nullopt},     // another stream
      BatchAcked{"sub_other"},
      Rebound{"me"},
      Published{"agents", "x", std::string("me")},  // notifies
      BatchAcked{me},                               // notifies
  };
  // Seven changes are sent, but only the two marked ones may notify.
  for (const auto& change : changes) base->tool_list_changes().send(change);
  // Three notifications in total: the acknowledgement, then one tools_changed for each notifying
  // change, each with only _meta in params.
  EXPECT_EQ(pending.wait_for_notifications(3), (std::vector<Json>{tools_changed(1), tools_changed(1)}));

  pending.cancel();
  Reply reply = pending.get();
  // The notifications were already taken by the waits above, and nothing more arrived before the
  // cancel.
  EXPECT_TRUE(reply.notifications.empty());
  EXPECT_EQ(reply.result(), listen_result(1));
  EXPECT_EQ(base->tool_list_changes().receiver_count(), receivers_before);
}

// On the agent route, the subscription the session's agent follows is bound when the listen
// starts. A Rebound naming that agent notifies even when the binding stays the same.
TEST_F(Listen, OnTheAgentRouteTheFollowedSubscriptionIsBoundAndRebindingNotifies) {
  auto base = base_agent();
  auto session = newest_session(agent_route_template(*base));
  session->set_agent_name("ann");
  // The follow must succeed before the listen starts, or no subscription would be bound for "ann".
  ASSERT_TRUE(run(queue_follow(*queue(), Json{{"stream", "agents"}}, "ann")));
  PendingRequest pending = listen(*session, Json{{"toolsListChanged", true}});
  pending.wait_for_notifications(1);
  // This endpoint has no binding of its own, so the listen's receiver is the only one.
  wait_until([&] { return base->tool_list_changes().receiver_count() == 1; }, "the listen's receiver");

  const std::vector<ToolListChange> changes = {
      Rebound{"bob"},                             // another agent
      Rebound{"ann"},                             // notifies, binding unchanged
      Published{"agents", "bob", std::nullopt},   // to everyone: notifies
      Published{"agents", "ann", std::nullopt},   // its own
  };
  for (const auto& change : changes) base->tool_list_changes().send(change);
  // Again three notifications: the acknowledgement plus two tools_changed.
  EXPECT_EQ(pending.wait_for_notifications(3), (std::vector<Json>{tools_changed(1), tools_changed(1)}));

  pending.cancel();
  // Nothing further arrives once the listen is cancelled.
  EXPECT_TRUE(pending.get().notifications.empty());
}

// Drives forward_tool_list_changes directly against its own channel. 18 changes are sent before
// the loop runs, and the first two are lost. The lag itself yields one notification. Of the 16
// held changes, the 15 Rebound{"bob"} concern nobody, and the broadcast Published yields the
// second notification.
TEST_F(Listen, ALagNotifiesOnceAndTheChangesStillHeldFollowInOrder) {
  ASSERT_TRUE(run(queue_follow(*queue(), Json{{"stream", "agents"}}, "ann")));
  auto sender = std::make_unique<ToolListChanges>();
  // The receiver subscribes before any send, so it holds every change that the lag does not drop.
  ListenToolChanges state{sender->subscribe(), "ann", std::nullopt, queue()};
  // Sent before the loop runs: the first two of these are lost to the lag.
  sender->send(Rebound{"ann"});
  for (int i = 0; i < 16; ++i) sender->send(Rebound{"bob"});
  sender->send(Published{"agents", "bob", std::nullopt});
  // Destroying the sender closes the channel. forward_tool_list_changes then returns after
  // draining the held changes, so run() below finishes.
  sender.reset();  // closed once the held changes are taken: the loop ends

  auto session = newest_session(agent_route_template(*base_agent()));
  // The stream collects what the listen writes. Request id 7 then appears as the subscription id
  // in each notification.
  auto stream = std::make_shared<EventQueue>(64);
  RequestContext request(session->session(), std::make_shared<HttpRequestParts>(), RequestId(std::int64_t{7}),
                         nullptr, stream, CancellationToken());
  SubscriptionFilter filter;
  filter.tools_list_changed = true;
  // The filter admits tool-list changes only.
  ListenContext listen(request, std::make_shared<const SubscriptionFilter>(filter), CancellationToken());
  run([&]() -> asio::awaitable<bool> {
    co_await forward_tool_list_changes(state, listen);
    co_return true;
  }());

  std::vector<Json> sent;
  // take_all drains every message the loop wrote, in order.
  for (const StreamMessage& message : stream->take_all()) sent.push_back(Json::parse(message.text));
  EXPECT_EQ(sent, (std::vector<Json>{tools_changed(7), tools_changed(7)}));
}

// The acknowledgement is sent before the address is resolved to an inbox. If the subscription goes
// in between, the listen fails with -32602, and no notification is left in the reply because the
// acknowledgement was already taken.
TEST_F(Listen, ASubscriptionDeletedBeforeItsInboxResolvesFailsTheListenAfterTheAcknowledgement) {
  const std::string me = subscribe("me");
  auto session = newest_session(base_agent());
  // The reduction reads in place; the resolution's lookup queues behind the
  // held reader lane while the subscription goes.
  HeldLane reads(runtime(), queue()->reader_lane());
  PendingRequest pending = listen(*session, Json{{"resourceSubscriptions", {address_of(me)}}});
  EXPECT_EQ(pending.wait_for_notifications(1),
            std::vector<Json>{acknowledged(Json{{"resourceSubscriptions", {address_of(me)}}}, 1)});
  // One queued item means the lookup is blocked behind the held lane, so the deletion below runs
  // before it.
  wait_until([&] { return queue()->reader_lane().queued() == 1; }, "the inbox lookup behind the held lane");
  delete_subscription("me");
  // Releasing the lane lets the lookup run and find no inbox.
  reads.release();

  Reply reply = pending.get();
  EXPECT_EQ(reply.error().code, -32602);
  EXPECT_EQ(reply.error().message, "no subscription has an inbox at that address");
  EXPECT_TRUE(reply.notifications.empty());
}

// Closing the session ends the listen with the normal result, not an error. The watcher for me's
// inbox also stops.
TEST_F(Listen, ClosingTheSessionEndsTheListen) {
  const std::string me = subscribe("me");
  auto session = newest_session(base_agent(DescriptionBinding{"agents", "me", me}));
  PendingRequest pending = listen(*session, Json{{"toolsListChanged", true}, {"resourceSubscriptions", {address_of(me)}}});
  pending.wait_for_notifications(1);
  session->close();
  EXPECT_EQ(pending.get().result(), listen_result(1));
  wait_until([&] { return commit_waiters(me) == 0; }, "the watcher's end");
}

// A list_changed kind passes only if its flag is set. resources/updated passes only with a uri
// that is listed, and it fails with no params at all. Any other method fails, the acknowledgement
// included.
TEST(ListenFilter, AdmitsOnlyWhatItNames) {
  SubscriptionFilter filter;
  filter.tools_list_changed = true;
  filter.resource_subscriptions = std::vector<std::string>{"tolvarine://inbox/sub_a"};
  const auto notification = [](std::string method, std::optional<OrderedJson> params = std::nullopt) {
    return ServerNotification{std::move(method), std::move(params)};
  };
  EXPECT_TRUE(filter_admits(filter, notification("notifications/tools/list_changed")));
  EXPECT_FALSE(filter_admits(filter, notification("notifications/prompts/list_changed")));
  EXPECT_FALSE(filter_admits(filter, notification("notifications/resources/list_changed")));
  EXPECT_TRUE(filter_admits(filter, notification("notifications/resources/updated",
                                                 OrderedJson{{"uri", "tolvarine://inbox/sub_a"}})));
  EXPECT_FALSE(filter_admits(filter, notification("notifications/resources/updated",
                                                  OrderedJson{{"uri", "tolvarine://inbox/sub_b"}})));
  EXPECT_FALSE(filter_admits(filter, notification("notifications/resources/updated")));
  EXPECT_FALSE(filter_admits(filter, notification("notifications/progress")));
  EXPECT_FALSE(filter_admits(filter, notification("notifications/subscriptions/acknowledged")));
}

}  // namespace
}  // namespace tolvarine::testing
