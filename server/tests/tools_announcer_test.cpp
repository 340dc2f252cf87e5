// The tool-list-change announcer: which changes concern a session, and the
// notifications/tools/list_changed it sends on the session's standalone
// stream for sessions older than the newest protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue/operations.h"
#include "store/store_connection.h"
#include "support/agent_fixture.h"
#include "support/bounded_run.h"
#include "tools/tool_list_change_match.h"

namespace tolvarine::testing {
namespace {

// Polls state that tasks on the runtime change, within the generous bound.
void wait_until(const std::function<bool()>& ready, const char* what) {
  // Past the bound the process aborts with a message, so a stuck wait ends the run.
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s did not happen within the bound\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The announcer parks on the channel only when it has taken every change sent
// so far and sent every notification they called for.
void wait_until_idle(const Agent& agent) {
  // Exactly one waiter, the announcer parked on the channel.
  wait_until([&] { return agent.tool_list_changes().waiter_count() == 1; }, "the announcer going idle");
}

void wait_until_ended(const Agent& agent) {
  // No receivers left means the announcer's subscription is gone.
  wait_until([&] { return agent.tool_list_changes().receiver_count() == 0; }, "the announcer's end");
}

void expect_tool_list_notifications(const std::vector<Json>& notifications, std::size_t count) {
  EXPECT_EQ(notifications.size(), count);
  for (const auto& notification : notifications) {
    // Each notification must be exactly this, with no params.
    EXPECT_EQ(compact(notification), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  }
}

// The binding the cases check against: stream s, label a and this handle.
const BoundSubscription kBound{"s", "a", "sub_11111111111111111111111111111111"};

// A publish concerns the binding only on its exact stream, when not sent by its label, and when
// addressed to everyone or to its label; an ack only when it names the bound handle; a rebinding
// never; and nothing concerns an absent binding.
TEST(ConcernsSubscription, MatchesChangesThatMayAlterTheBoundBatch) {
  using Label = std::optional<std::string>;
  struct Case {
    const char* what;
    ToolListChange change;
    bool concerned;
  };
  const std::vector<Case> cases = {
      {"to everyone on the stream", Published{"s", Label("b"), std::nullopt}, true},
      {"without a sender", Published{"s", std::nullopt, std::nullopt}, true},
      {"addressed to the bound label", Published{"s", Label("b"), Label("a")}, true},
      {"sent by the bound label", Published{"s", Label("a"), std::nullopt}, false},
      {"sent by the bound label to itself", Published{"s", Label("a"), Label("a")}, false},
      {"addressed to another label", Published{"s", Label("b"), Label("c")}, false},
      {"on another stream", Published{"t", Label("b"), std::nullopt}, false},
      {"stream names compare exactly", Published{"S", Label("b"), std::nullopt}, false},
      {"labels compare exactly", Published{"s", Label("b"), Label("A")}, false},
      {"the bound handle acknowledged", BatchAcked{kBound.handle}, true},
      {"another handle acknowledged", BatchAcked{"sub_22222222222222222222222222222222"}, false},
      {"the bound label rebound", Rebound{"a"}, false},
      {"another name rebound", Rebound{"b"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(concerns_subscription(c.change, kBound), c.concerned) << c.what;
    EXPECT_FALSE(concerns_subscription(c.change, std::nullopt)) << c.what << ", nothing bound";
  }
}

class Announcer : public AgentTest {
 protected:
  // Creates a real subscription on agents under label; when the create fails the expectation has
  // already failed and the handle is empty.
  DescriptionBinding bind(std::string label) {
    Json arguments{{"action", "create"}, {"label", label}};
    auto created = run(queue_subscription(*queue(), arguments));
    EXPECT_TRUE(created.has_value());
    return DescriptionBinding{"agents", std::move(label), created ? created->at("handle").get<std::string>() : ""};
  }

  // Records in the queue that agent follows stream, which the agent route reads when it binds.
  void follow(const std::string& agent, const std::string& stream) {
    Json arguments{{"stream", stream}};
    ASSERT_TRUE(run(queue_follow(*queue(), arguments, agent)).has_value());
  }
};

// An announcer starts only for the agent route or a bound endpoint whose session recorded a
// version older than the newest; the newest protocol or no recorded version starts none.
TEST_F(Announcer, StartsOnlyForOlderSessionsOfEndpointsThatCanHoldABatch) {
  struct Case {
    const char* what;
    bool agent_route;
    bool bound;
    std::optional<std::string> version;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"plain endpoint", false, false, "2025-06-18", false},
      {"agent route, newest protocol", true, false, "2026-07-28", false},
      {"bound endpoint, newest protocol", false, true, "2026-07-28", false},
      {"bound endpoint, no version recorded", false, true, std::nullopt, false},
      {"agent route", true, false, "2025-11-25", true},
      {"bound endpoint", false, true, "2025-06-18", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case binds its own label.
    auto base = base_agent(c.bound ? std::optional(bind(std::string("w-") + c.what)) : std::nullopt);
    auto endpoint = c.agent_route ? agent_route_template(*base) : base;
    auto session = open_session(endpoint, c.version);
    session->set_agent_name("alpha");
    session->initialized();
    session->initialized();  // a repeated notification starts no second one
    // The announcer subscribes before on_initialized returns.
    EXPECT_EQ(base->tool_list_changes().receiver_count(), c.starts ? 1u : 0u);
    // It ends with its session's Agent.
    session->close();
    // Closing the session ends the announcer, which drops its receiver.
    wait_until_ended(*base);
  }
}

TEST_F(Announcer, ABoundEndpointAnnouncesTheChangesThatConcernItsSubscription) {
  const auto binding = bind("watcher");
  auto base = base_agent(binding);
  auto session = open_session(base, "2025-11-25");
  const auto& changes = base->tool_list_changes();
  auto keep_channel_open = changes.subscribe();  // so that this early send is held, not dropped
  changes.send(Published{"agents", std::nullopt, std::nullopt});  // before initialized: never announced
  session->initialized();

  // Of the six changes from here, only the publish addressed to watcher and the ack of the bound
  // handle concern the binding.
  changes.send(Published{"other", std::nullopt, std::nullopt});
  changes.send(Published{"agents", std::string("watcher"), std::nullopt});
  changes.send(Published{"agents", std::nullopt, std::string("watcher")});  // 1
  changes.send(BatchAcked{"sub_00000000000000000000000000000000"});
  changes.send(Rebound{"watcher"});  // off the agent route every rebinding is ignored
  changes.send(BatchAcked{binding.handle});  // 2
  // Idle with nothing more taken afterwards shows no third notification came late.
  expect_tool_list_notifications(session->wait_for_standalone(2), 2);
  wait_until_idle(*base);
  EXPECT_TRUE(session->take_standalone().empty());
}

TEST_F(Announcer, OnTheAgentRouteItsOwnRebindingRereadsTheFollowedSubscriptionAndAlwaysNotifies) {
  auto base = base_agent();
  auto endpoint = agent_route_template(*base);
  auto session = open_session(endpoint, "2025-06-18");
  session->set_agent_name("alpha");
  session->initialized();
  wait_until_idle(*base);  // the initial read found nothing followed
  const auto& changes = base->tool_list_changes();

  // Sent while nothing is followed yet, so no notification.
  changes.send(Published{"agents", std::nullopt, std::nullopt});  // nothing bound yet
  follow("alpha", "agents");
  changes.send(Rebound{"beta"});   // another agent's
  changes.send(Rebound{"alpha"});  // 1: now bound to alpha on agents
  // beta's publish on agents concerns alpha, now bound; alpha's own publish after it does not.
  changes.send(Published{"agents", std::string("beta"), std::nullopt});  // 2
  changes.send(Published{"agents", std::string("alpha"), std::nullopt});
  changes.send(Rebound{"alpha"});  // 3: the binding did not change, still announced
  expect_tool_list_notifications(session->wait_for_standalone(3), 3);
  wait_until_idle(*base);
  EXPECT_TRUE(session->take_standalone().empty());
}

TEST_F(Announcer, MissingMoreChangesThanTheChannelHoldsIsOneNotification) {
  auto base = base_agent();
  auto session = open_session(agent_route_template(*base), "2025-11-25");
  session->set_agent_name("alpha");
  follow("alpha", "agents");
  const auto& changes = base->tool_list_changes();
  {
    // Holding the reader keeps the announcer in its first read, so that all
    // twenty changes are sent before it takes any.
    std::lock_guard hold(queue()->reader()->mutex);
    // initialized is called while the reader mutex is held, so the announcer's first read blocks
    // until all twenty sends are done.
    session->initialized();
    // Odd i are beta's: i from 4 to 19 are held, and the odd ones among them, 5 to 19, are the
    // eight that concern alpha.
    for (int i = 0; i < 20; ++i) {
      const std::string from = i % 2 == 1 ? "beta" : "alpha";
      changes.send(Published{"agents", from, std::nullopt});
    }
  }
  // The four oldest are lost: one notification for them, then one for each
  // of the eight of the sixteen held changes that concern alpha.
  expect_tool_list_notifications(session->wait_for_standalone(9), 9);
  wait_until_idle(*base);
  EXPECT_TRUE(session->take_standalone().empty());
}

// With the session closed but its Agent alive, a change that concerns the binding makes the
// announcer end quietly: nothing on standard error and no cancellation of the Agent.
TEST_F(Announcer, ASessionAlreadyClosedEndsItWithoutALine) {
  auto base = base_agent(bind("watcher"));
  auto session = open_session(base, "2025-11-25");
  session->initialized();
  wait_until_idle(*base);
  session->session()->close();  // the connection is gone; the Agent still lives

  ::testing::internal::CaptureStderr();
  // An unaddressed publish on agents concerns watcher, so the announcer tries to notify the closed
  // session.
  base->tool_list_changes().send(Published{"agents", std::nullopt, std::nullopt});
  wait_until_ended(*base);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(session->agent()->cancellation().is_cancelled());
}

// A reader whose agent-binding lookup fails while `failing` is set.
class FlakyReader final : public StoreReader {
 public:
  // Forwards every call to inner except agent_binding, which fails while failing is true; it keeps
  // only a reference, so the test's atomic must outlive the reader.
  FlakyReader(std::unique_ptr<StoreConnection> inner, const std::atomic<bool>& failing)
      : inner_(std::move(inner)), failing_(failing) {}

  Result<StreamRows> list_streams(std::optional<std::string_view> after, std::uint64_t limit) override {
    return inner_->list_streams(after, limit);
  }
  Result<SubscriptionRows> list_subscriptions(std::string_view stream, std::optional<std::string_view> after,
                                              std::uint64_t limit,
                                              const HandleSet& waiting) override {
    return inner_->list_subscriptions(stream, after, limit, waiting);
  }
  Result<std::optional<AgentBinding>> agent_binding(std::string_view agent) override {
    if (failing_) return fail(ErrorCode::storage_unavailable, "storage failed: disk I/O error");
    return inner_->agent_binding(agent);
  }
  Result<InboxScan> scan_inbox(std::string_view handle, std::int64_t examined_through,
                               const UndeliverableRuns& known, std::uint64_t look_ahead,
                               std::optional<std::int64_t> resume_after) override {
    return inner_->scan_inbox(handle, examined_through, known, look_ahead, resume_after);
  }
  Result<SubscriptionRef> subscription_by_handle(std::string_view handle) override {
    return inner_->subscription_by_handle(handle);
  }

 private:
  std::unique_ptr<StoreConnection> inner_;
  const std::atomic<bool>& failing_;
};

TEST_F(Announcer, AFailedReadOfTheFollowedSubscriptionIsReportedAndLeavesItUnbound) {
  std::atomic<bool> failing{true};
  auto writer = open_writer(database_path());
  auto reader = open_reader(database_path());
  ASSERT_TRUE(writer && reader);
  // A second queue on the same database file whose reader can fail.
  auto flaky = new_queue(std::move(*writer), std::make_unique<FlakyReader>(std::move(*reader), failing),
                         runtime().store_lanes());
  // The follow is written through the fixture's queue; the flaky queue reads the same file.
  follow("alpha", "agents");

  ::testing::internal::CaptureStderr();
  // With reads failing, the lookup writes one line to standard error and yields no subscription.
  EXPECT_EQ(run(followed_subscription_or_log(*flaky, "alpha")), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolvarine-server: cannot read what agent alpha follows: storage failed: disk I/O error\n");

  // A base Agent on the flaky queue with no description binding, so only the agent route binds.
  auto base = Agent::new_agent(flaky, std::nullopt, DeliverySettings());
  auto session = open_session(agent_route_template(*base), "2025-11-25");
  session->set_agent_name("alpha");
  ::testing::internal::CaptureStderr();
  // The announcer's first read fails and logs again, leaving it unbound.
  session->initialized();
  wait_until_idle(*base);
  const auto& changes = base->tool_list_changes();
  // Unbound after the failed read: publishes pass unannounced, while the
  // agent's own rebinding still notifies and reads again.
  changes.send(Published{"agents", std::nullopt, std::nullopt});
  // Reads succeed from here, so alpha's rebinding finds agents and binds.
  failing = false;
  changes.send(Rebound{"alpha"});  // 1
  changes.send(Published{"agents", std::nullopt, std::nullopt});  // 2
  expect_tool_list_notifications(session->wait_for_standalone(2), 2);
  wait_until_idle(*base);
  EXPECT_TRUE(session->take_standalone().empty());
  // Only the single failure line from the announcer's first read was written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolvarine-server: cannot read what agent alpha follows: storage failed: disk I/O error\n");
}

}  // namespace
}  // namespace tolvarine::testing
