// Steps shared by the inbox resource and subscriptions/listen tests: making
// subscriptions and publishing to them through the queue, inbox addresses,
// and waiting for the watchers' state to settle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/agent_fixture.h"

namespace tolvarine::testing {

class InboxTest : public AgentTest {
 protected:
  // A subscription of `stream` ("agents" unless told), starting at its
  // earliest message; returns its handle.
  std::string subscribe(const std::string& label, const std::string& stream = "agents");
  void create_stream(const std::string& name);
  void delete_subscription(const std::string& label, const std::string& stream = "agents");
  // Publishes a message under a fresh idempotency key.
  void publish(const std::optional<std::string>& from = std::nullopt,
               const std::optional<std::string>& to = std::nullopt, const std::string& stream = "agents",
               Json payload = Json{{"text", "hello"}});

  static std::string address_of(const std::string& handle);
  std::int64_t stream_id_of(const std::string& handle);
  // Tasks parked on the stream's commit signal: the watchers that finished a
  // check and wait for the next commit.
  std::size_t commit_waiters(const std::string& handle);
  // The subscription's committed position, read from the database file.
  std::int64_t committed_sequence(const std::string& handle);
  std::int64_t last_sequence(const std::string& stream = "agents");

 private:
  std::int64_t column(const std::string& sql, const std::string& parameter);
  int next_key_ = 0;
};

}  // namespace tolvarine::testing
