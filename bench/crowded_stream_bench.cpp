// Many receives and inbox watchers on one busy stream, over the real server.
// All the agents of a deployment wait on one stream, so every commit there
// wakes every one of them; a wake that brings a waiter nothing must cost the
// server next to nothing, and above all no write of its own.
//
// - waiters-other-publish-ratio: one client publishes to stream "w"
//   continuously, each message addressed to the next of 200 labels, while
//   200 receives wait there under those labels, each served receive followed
//   by the next one (acknowledging the batch). The p50 of a publish on stream
//   "other" then, over the same p50 with the same traffic and nobody waiting
//   (taken before and after). The p50 on a quiet server is printed too.
//   Database on the disk.
// - waiters-served-200-s: 200 receives wait on "w"; 8 clients publish one
//   message to each waiter's label; the seconds until every receive returned
//   its own message. Database on the disk.
// - watched-publish-read-ms: 300 sessions watch one inbox each (resources/
//   subscribe) on a stream of 6,000 messages addressed elsewhere; one client
//   publishes there continuously (addressed elsewhere too), and the p50 of a
//   stream list taken meanwhile.
//
// "table" measures, for 10, 50, 100 and 200 waiters on the disk: one publish
// delivered to its waiter, a publish on another stream, all waiters served
// by 8 publishers, and the bytes the server wrote per publish while serving.
//
// Usage: crowded_stream_bench [table]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/json.h"
#include "async_mcp.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

namespace asio = boost::asio;
using tolvarine::Json;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void die(const std::string& what) { bench::die("crowded_stream_bench", what); }

constexpr auto kSettleBound = std::chrono::seconds(60);
constexpr int kPublishers = 8;

double median(std::vector<double> samples) {
  if (samples.empty()) die("no samples");
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

std::string label(std::size_t n) { return "w" + std::to_string(n); }

// The bytes the process has caused to be written to storage so far.
double written_bytes(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

// The tool arguments are built outside the coroutines: g++ 12 miscompiles
// braced lists of string literals in a coroutine.
Json publish_arguments(const std::string& stream, const std::string& key, const std::string& to, std::size_t n) {
  Json arguments{{"stream", stream}, {"idempotency_key", key}, {"payload", {{"n", n}}}};
  if (!to.empty()) arguments["to"] = to;
  return arguments;
}

Json create_stream(const std::string& name) { return Json{{"action", "create"}, {"name", name}}; }

Json list_streams() { return Json{{"action", "list"}}; }

Json create_subscription(const std::string& stream, const std::string& label, bool at_latest) {
  Json arguments{{"action", "create"}, {"stream", stream}, {"label", label}};
  if (at_latest) arguments["start_at"] = "latest";
  return arguments;
}

Json list_waiters(const std::optional<Json>& after) {
  Json arguments{{"action", "list"}, {"stream", "w"}, {"limit", 100}};
  if (after) arguments["after"] = *after;
  return arguments;
}

Json receive_arguments(const std::string& handle, const std::string& ack) {
  Json arguments{{"handle", handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", true}};
  if (!ack.empty()) arguments["ack"] = ack;
  return arguments;
}

Json subscribe_request(std::uint64_t id, const std::string& handle) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "resources/subscribe"},
              {"params", {{"uri", "tolvarine://inbox/" + handle}}}};
}

// One connection with one session.
struct Client {
  std::unique_ptr<bench::AsyncConnection> connection;
  std::string session;

  asio::awaitable<Json> call(const std::string& tool, const Json& arguments) {
    co_return co_await connection->call("/mcp", session, tool, arguments);
  }
};

// One server, its clients and the loop that drives them, for one scenario.
struct Scene {
  explicit Scene(bool on_disk) : folder(!on_disk), server(bench::server_program(), folder.file("server.db")) {}

  asio::awaitable<std::unique_ptr<Client>> open_client() {
    auto client = std::make_unique<Client>();
    client->connection = std::make_unique<bench::AsyncConnection>(io.get_executor(), server.port());
    co_await client->connection->connect();
    client->session = co_await client->connection->open_session("/mcp");
    co_return client;
  }

  // Polls `done` (bench code: the figures are taken from timestamps, not
  // from the poll) until it holds, or dies after the bound.
  asio::awaitable<void> until(const std::function<bool()>& done, const char* what) {
    asio::steady_timer pause(io);
    const auto bound = Clock::now() + kSettleBound;
    while (!done()) {
      if (Clock::now() > bound) die(std::string(what) + " did not happen within a minute");
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  // Runs `task` and everything it spawns to the end.
  void run(asio::awaitable<void> task) {
    bench::spawn(io.get_executor(), std::move(task));
    io.run();
    io.restart();
  }

  bench::ShmFolder folder;
  bench::ServerProcess server;
  asio::io_context io;
};

// Subscriptions w0.. on stream "w", each with a client of its own.
struct Waiters {
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> handles;
  std::vector<std::string> acks;
  std::vector<Clock::time_point> served_at;
  int served = 0;
  int stopped = 0;
  bool stop = false;
};

asio::awaitable<void> create_waiters(Scene& scene, Client& admin, Waiters& waiters, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n) {
    const Json created = co_await admin.call("subscription", create_subscription("w", label(n), true));
    waiters.handles.push_back(created.at("handle"));
    waiters.clients.push_back(co_await scene.open_client());
  }
  waiters.acks.resize(count);
  waiters.served_at.resize(count);
}

// How many subscriptions of stream "w" list as waiting.
asio::awaitable<std::size_t> count_waiting(Client& client) {
  std::size_t waiting = 0;
  std::optional<Json> after;
  for (;;) {
    const Json page = co_await client.call("subscription", list_waiters(after));
    for (const Json& entry : page.at("subscriptions")) waiting += entry.at("waiting") == true ? 1 : 0;
    if (page.at("next_after").is_null()) co_return waiting;
    after = page.at("next_after");
  }
}

// Receives until stopped; each result must hold only the waiter's own
// messages, woken by a commit.
asio::awaitable<void> keep_receiving(Waiters& waiters, std::size_t n) {
  do {
    const Json result = co_await waiters.clients[n]->call("receive", receive_arguments(waiters.handles[n], waiters.acks[n]));
    if (result.at("status") != "events" || result.at("wait").at("ended_by") != "commit") {
      die(label(n) + " was not served by a commit: " + result.dump().substr(0, 300));
    }
    for (const Json& event : result.at("events")) {
      if (event.at("payload").at("n") != n) die(label(n) + " got another's message: " + result.dump().substr(0, 300));
    }
    waiters.acks[n] = result.at("batch_id");
    waiters.served_at[n] = Clock::now();
    ++waiters.served;
  } while (!waiters.stop);
  ++waiters.stopped;
}

asio::awaitable<void> receive_once(Waiters& waiters, std::size_t n) {
  waiters.stop = true;
  co_await keep_receiving(waiters, n);
}

asio::awaitable<void> wait_parked(Scene& scene, Client& admin, std::size_t count) {
  const auto bound = Clock::now() + kSettleBound;
  asio::steady_timer pause(scene.io);
  while (co_await count_waiting(admin) < count) {
    if (Clock::now() > bound) die("the receives did not all wait within a minute");
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Publishes one message to each waiter in `targets`, split over kPublishers
// clients; returns once all are sent.
asio::awaitable<void> publish_to_each(Scene& scene, const std::vector<std::size_t>& targets, const std::string& round) {
  int finished = 0;
  for (int who = 0; who < kPublishers; ++who) {
    auto share = [](Scene& scene, const std::vector<std::size_t>& targets, const std::string& round, int who,
                    int& finished) -> asio::awaitable<void> {
      auto client = co_await scene.open_client();
      for (std::size_t i = who; i < targets.size(); i += kPublishers) {
        const std::size_t n = targets[i];
        co_await client->call("publish", publish_arguments("w", round + "-" + std::to_string(n), label(n), n));
      }
      ++finished;
    };
    bench::spawn(scene.io.get_executor(), share(scene, targets, round, who, finished));
  }
  co_await scene.until([&] { return finished == kPublishers; }, "the publishers finishing");
}

asio::awaitable<double> publish_other(Client& client, int n) {
  const auto start = Clock::now();
  co_await client.call("publish", publish_arguments("other", "other-" + std::to_string(n), "", n));
  co_return Millis(Clock::now() - start).count();
}

struct CrowdFigures {
  double delivered_ms = 0;     // one publish until its waiter has it
  double other_ms = 0;         // a publish on another stream
  double all_served_s = 0;     // every waiter served by 8 publishers
  double bytes_per_publish = 0;
};

// `count` receives wait on "w". First, one at a time, a publish to one
// waiter, timed until the waiter has it, and right after it a publish on
// "other", timed; then 8 clients publish to every waiter still waiting.
CrowdFigures measure_crowd(std::size_t count, int probes) {
  Scene scene(true);
  Waiters waiters;
  CrowdFigures figures;
  auto conduct = [&]() -> asio::awaitable<void> {
    auto admin = co_await scene.open_client();
    co_await admin->call("stream", create_stream("w"));
    co_await admin->call("stream", create_stream("other"));
    co_await create_waiters(scene, *admin, waiters, count);
    for (std::size_t n = 0; n < count; ++n) bench::spawn(scene.io.get_executor(), receive_once(waiters, n));
    co_await wait_parked(scene, *admin, count);

    std::vector<double> delivered;
    std::vector<double> other;
    for (int probe = 0; probe < probes; ++probe) {
      const auto n = static_cast<std::size_t>(probe);
      const int before = waiters.served;
      const auto start = Clock::now();
      co_await admin->call("publish", publish_arguments("w", "probe-" + std::to_string(n), label(n), n));
      // At once, while the waiters on "w" handle the commit.
      other.push_back(co_await publish_other(*admin, probe));
      co_await scene.until([&] { return waiters.served > before; }, "a probe's delivery");
      delivered.push_back(Millis(waiters.served_at[n] - start).count());
    }
    figures.delivered_ms = median(delivered);
    figures.other_ms = median(other);

    std::vector<std::size_t> rest;
    for (std::size_t n = static_cast<std::size_t>(probes); n < count; ++n) rest.push_back(n);
    const double written_before = written_bytes(scene.server.pid());
    const auto start = Clock::now();
    co_await publish_to_each(scene, rest, "all");
    co_await scene.until([&] { return waiters.served == static_cast<int>(count); }, "every waiter being served");
    Clock::time_point last = start;
    for (std::size_t n : rest) last = std::max(last, waiters.served_at[n]);
    figures.all_served_s = std::chrono::duration<double>(last - start).count();
    figures.bytes_per_publish = (written_bytes(scene.server.pid()) - written_before) / static_cast<double>(rest.size());
  };
  scene.run(conduct());
  return figures;
}

// Publishes on "other", one at a time, while one client publishes to "w"
// continuously, each message addressed to the next of `count` labels; the
// other publishes' durations and how many went to "w" meanwhile.
asio::awaitable<std::pair<std::vector<double>, int>> publish_other_while_churning(Scene& scene, Client& admin,
                                                                                  std::size_t count, int samples,
                                                                                  const std::string& round,
                                                                                  bool to_waiters = true) {
  bool churning = true;
  bool churned_all = false;
  int churned = 0;
  auto churn = [&]() -> asio::awaitable<void> {
    auto client = co_await scene.open_client();
    for (std::size_t k = 0; churning; ++k) {
      const std::size_t n = k % count;
      const std::string to = to_waiters ? label(n) : "nobody-" + std::to_string(n);
      co_await client->call("publish", publish_arguments("w", round + "-" + std::to_string(k), to, n));
      ++churned;
    }
    churned_all = true;
  };
  bench::spawn(scene.io.get_executor(), churn());
  co_await scene.until([&] { return churned >= 50; }, "the churn getting going");
  std::vector<double> durations;
  for (int n = 0; n < samples; ++n) durations.push_back(co_await publish_other(admin, n));
  churning = false;
  co_await scene.until([&] { return churned_all; }, "the churn stopping");
  co_return std::make_pair(std::move(durations), churned);
}

struct OtherPublishFigures {
  double quiet_ms = 0;    // nothing else going on
  double nobody_ms = 0;   // the same traffic on "w", nobody waiting
  double crowded_ms = 0;  // the same traffic on "w", `count` receives waiting
  double passing_ms = 0;  // `count` receives waiting, the traffic for no one of them
};

// The p50 of a publish on "other" while one client publishes to "w"
// continuously, with and without `count` receives waiting there (the latter
// measured before and after, so that a disk that gets slower or quicker
// meanwhile weighs on both sides), and on a quiet server.
OtherPublishFigures measure_other_publish(std::size_t count, int samples) {
  Scene scene(true);
  Waiters waiters;
  OtherPublishFigures figures;
  auto conduct = [&]() -> asio::awaitable<void> {
    auto admin = co_await scene.open_client();
    co_await admin->call("stream", create_stream("w"));
    co_await admin->call("stream", create_stream("other"));
    std::vector<double> quiet;
    for (int n = 0; n < samples; ++n) quiet.push_back(co_await publish_other(*admin, n));
    figures.quiet_ms = median(std::move(quiet));
    // Before the waiters' subscriptions exist: their labels have no inbox.
    auto [nobody, churned_before] = co_await publish_other_while_churning(scene, *admin, count, samples / 2, "before");

    co_await create_waiters(scene, *admin, waiters, count);
    for (std::size_t n = 0; n < count; ++n) bench::spawn(scene.io.get_executor(), keep_receiving(waiters, n));
    co_await wait_parked(scene, *admin, count);
    auto [crowded, churned] = co_await publish_other_while_churning(scene, *admin, count, samples, "crowded");
    figures.crowded_ms = median(std::move(crowded));
    auto [passing, churned_passing] =
        co_await publish_other_while_churning(scene, *admin, count, samples / 2, "passing", false);
    figures.passing_ms = median(std::move(passing));
    waiters.stop = true;
    // One more message each lets every receive return and stop.
    std::vector<std::size_t> everyone;
    for (std::size_t n = 0; n < count; ++n) everyone.push_back(n);
    co_await publish_to_each(scene, everyone, "last");
    co_await scene.until([&] { return waiters.stopped == static_cast<int>(count); }, "the waiters stopping");

    auto [after, churned_after] = co_await publish_other_while_churning(scene, *admin, count, samples / 2, "after");
    nobody.insert(nobody.end(), after.begin(), after.end());
    figures.nobody_ms = median(std::move(nobody));
    std::printf("publishes to \"w\" meanwhile: %d with %zu receives waiting, %d without, %d for none of them\n",
                churned, count, churned_before + churned_after, churned_passing);
  };
  scene.run(conduct());
  return figures;
}

// The p50 of a stream list while one client publishes to a stream with
// `watchers` watched inboxes over `history` messages addressed elsewhere.
std::pair<double, double> measure_watched_reads(std::size_t watchers, int history, int samples) {
  Scene scene(false);
  std::pair<double, double> p50s;
  auto conduct = [&]() -> asio::awaitable<void> {
    auto admin = co_await scene.open_client();
    co_await admin->call("stream", create_stream("watched"));
    std::vector<double> quiet;
    for (int n = 0; n < samples; ++n) {
      const auto start = Clock::now();
      co_await admin->call("stream", list_streams());
      quiet.push_back(Millis(Clock::now() - start).count());
    }
    int filled = 0;
    for (int who = 0; who < kPublishers; ++who) {
      auto fill = [&](int who) -> asio::awaitable<void> {
        auto client = co_await scene.open_client();
        for (int n = who; n < history; n += kPublishers) {
          co_await client->call("publish", publish_arguments("watched", "old-" + std::to_string(n), "elsewhere", n));
        }
        ++filled;
      };
      bench::spawn(scene.io.get_executor(), fill(who));
    }
    co_await scene.until([&] { return filled == kPublishers; }, "the history being published");

    // Each watcher in a session of its own; a few connections carry them.
    std::vector<std::unique_ptr<Client>> sessions;
    for (std::size_t n = 0; n < watchers; ++n) {
      const Json created = co_await admin->call("subscription", create_subscription("watched", "r" + std::to_string(n), false));
      auto client = co_await scene.open_client();
      const Json request = subscribe_request(client->connection->next_id(), created.at("handle"));
      const auto answer = co_await client->connection->post("/mcp", client->session, tolvarine::compact(request));
      if (answer.status != 200 || answer.body.find("\"result\"") == std::string::npos) {
        die("resources/subscribe failed: " + answer.body.substr(0, 300));
      }
      sessions.push_back(std::move(client));
    }

    bool publishing = true;
    bool published_all = false;
    int published = 0;
    auto publish = [&]() -> asio::awaitable<void> {
      auto client = co_await scene.open_client();
      for (int n = 0; publishing; ++n) {
        co_await client->call("publish", publish_arguments("watched", "new-" + std::to_string(n), "elsewhere", n));
        ++published;
      }
      published_all = true;
    };
    bench::spawn(scene.io.get_executor(), publish());
    co_await scene.until([&] { return published >= 50; }, "the publisher getting going");
    // For at least two seconds of publishing, however quick the listings.
    std::vector<double> busy;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (static_cast<int>(busy.size()) < samples || Clock::now() < until) {
      const auto start = Clock::now();
      co_await admin->call("stream", list_streams());
      busy.push_back(Millis(Clock::now() - start).count());
    }
    publishing = false;
    co_await scene.until([&] { return published_all; }, "the publisher stopping");
    std::printf("%d publishes to the watched stream meanwhile\n", published);
    p50s = {median(quiet), median(busy)};
  };
  scene.run(conduct());
  return p50s;
}

}  // namespace

int main(int argc, char** argv) {
  bench::raise_open_files(2048);
  if (argc > 1 && std::string(argv[1]) == "table") {
    std::printf("| waiters | one publish delivered to its waiter | a publish on other | all waiters served, 8 publishers | bytes written per publish |\n");
    for (std::size_t count : {10, 50, 100, 200}) {
      const auto figures = measure_crowd(count, static_cast<int>(std::min<std::size_t>(9, count / 3)));
      std::printf("| %zu | %.1f ms | %.1f ms | %.3f s | %.0f KB |\n", count, figures.delivered_ms, figures.other_ms,
                  figures.all_served_s, figures.bytes_per_publish / 1000);
      std::fflush(stdout);
    }
    return 0;
  }

  const auto [quiet_read, busy_read] = measure_watched_reads(300, 6000, 300);
  std::printf("stream list p50: %.2f ms alone, %.2f ms with 300 watched inboxes and a publisher\n", quiet_read, busy_read);
  const auto other = measure_other_publish(200, 200);
  std::printf("publish on another stream p50: %.2f ms on a quiet server; while one client publishes to waiters' "
              "labels: %.2f ms with nobody waiting, %.2f ms with 200 receives waiting (%.2f times the quiet one)\n",
              other.quiet_ms, other.nobody_ms, other.crowded_ms, other.crowded_ms / other.quiet_ms);
  std::printf("publish on another stream p50 while the messages to \"w\" are for none of the 200 waiting receives: "
              "%.2f ms\n",
              other.passing_ms);
  const auto served = measure_crowd(200, 1);
  std::printf("200 waiting receives served by 8 publishers in %.3f s (%.0f bytes written per publish)\n",
              served.all_served_s, served.bytes_per_publish);

  std::printf("bench watched-publish-read-ms: %.2f (goal <= 10)\n", busy_read);
  std::printf("bench waiters-other-publish-ratio: %.2f (goal <= 2)\n", other.crowded_ms / other.nobody_ms);
  std::printf("bench waiters-served-200-s: %.3f (goal <= 1)\n", served.all_served_s);
  return 0;
}
