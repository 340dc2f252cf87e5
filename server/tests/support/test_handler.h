// A small MCP handler that exists only for the transport's tests: it
// answers initialize (refusing the protocol version "refuse", waiting for
// cancellation on "wait", and sending a progress notification first when
// asked for progress), server/discover, tools/list and a few tools that
// exercise the transport (an echo, a progress notification before the
// answer, a wait for cancellation, a push to the session's standalone
// stream, one that throws), and subscriptions/listen. What it sees is
// written to a journal that tests wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/handler.h"

namespace tolvarine::testing {

class Journal {
 public:
  void record(std::string event);
  // Waits, within a generous bound, until `event` was recorded.
  bool wait_for(const std::string& event, std::chrono::seconds bound = std::chrono::seconds(60));
  // Waits, within the same bound, until `event` was recorded `count` times.
  bool wait_for_count(const std::string& event, std::size_t count,
                      std::chrono::seconds bound = std::chrono::seconds(60));
  bool contains(const std::string& event) const;
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class TestHandler : public ServerHandler {
 public:
  explicit TestHandler(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ~TestHandler() override;

  asio::awaitable<HandlerAnswer> handle_request(const ClientRequest& request, RequestContext& context) override;
  void on_initialized(const MessageContext& context) override;

 private:
  asio::awaitable<HandlerAnswer> call_tool(const ClientRequest& request, RequestContext& context);
  std::shared_ptr<Journal> journal_;
};

HandlerFactory test_handler_factory(std::shared_ptr<Journal> journal);

// The text form of a request id in journal events: 7 or "seven".
std::string id_text(const RequestId& id);

}  // namespace tolvarine::testing
