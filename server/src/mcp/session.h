// One MCP session of a route: its handler, what the client said when the
// session began, its standalone event stream, and the requests in flight.
//
// A registered session is named by its id and lives in the route's
// SessionRegistry until the client deletes it; a transient session serves
// one request posted without a session id and is never registered (its id
// is empty and it has no standalone stream). Closing a session cancels its
// requests, ends its standalone stream and lets its handler go. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/json.h"
#include "api/response.h"
#include "mcp/event_queue.h"
#include "mcp/peer.h"
#include "runtime/cancellation.h"

namespace tolvarine {

class ServerHandler;

// What the session recorded of its client when it began.
struct ClientRecord {
  // The client's initialize parameters, with "protocolVersion" replaced by
  // the negotiated one once the initialize answer is made; null for a
  // session that began without initialize.
  Json initialize_params;
  // The negotiated version, or the `_meta` version of a negotiated
  // session's first request.
  std::optional<std::string> protocol_version;
  // Begun without initialize, by a request carrying its protocol version and
  // client capabilities in `_meta`.
  bool negotiated = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kRememberedCancellations = 64;
  static constexpr std::size_t kRememberedCancellationBytes = 65536;

  Session(std::string id, std::shared_ptr<ServerHandler> handler, std::size_t standalone_capacity);
  // A transient session: no id, no standalone stream.
  static std::shared_ptr<Session> transient(std::shared_ptr<ServerHandler> handler);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  bool is_transient() const { return id_.empty(); }

  // Null once the session is closed.
  std::shared_ptr<ServerHandler> handler() const;

  ClientRecord client() const;
  // Parts of the record, without copying the rest (the initialize
  // parameters may be large, and every request asks for the version).
  std::optional<std::string> protocol_version() const;
  bool negotiated() const;
  void set_client(ClientRecord record);
  void set_protocol_version(std::string version);

  Peer peer() const { return Peer(standalone_); }
  EventQueue& standalone_queue() { return *standalone_; }
  // Claims the one standalone stream; false when one is open already or the
  // session is closed.
  bool open_standalone_stream();
  void close_standalone_stream();

  // A request in flight: its token is a child of the session's, so closing
  // the session cancels it; notifications/cancelled finds it by id.
  class InFlight {
   public:
    InFlight(InFlight&& other) noexcept;
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    ~InFlight();
    const CancellationToken& token() const { return entry_->second; }

   private:
    friend class Session;
    using Entries = std::list<std::pair<RequestId, CancellationToken>>;
    InFlight(std::shared_ptr<Session> session, Entries::iterator entry)
        : session_(std::move(session)), entry_(entry) {}
    std::shared_ptr<Session> session_;
    Entries::iterator entry_;
  };
  // The session must be held by a shared_ptr; the entry keeps it alive. A
  // request whose cancellation was remembered begins cancelled, and the
  // cancellation is forgotten.
  InFlight begin_request(const RequestId& id);
  // Cancels every request in flight with this id; false when none was. Over
  // HTTP a cancellation may be read before the request it names, so one
  // that finds nothing is remembered: the newest kRememberedCancellations,
  // within kRememberedCancellationBytes of string ids (an id longer than
  // that alone is not kept). Ids are unique within a session, so a late
  // cancellation of a finished request never meets a later one.
  bool cancel_request(const RequestId& id);

  void close();
  bool is_closed() const;

 private:
  // Under the mutex.
  void remember_cancellation(const RequestId& id);

  const std::string id_;
  const std::shared_ptr<EventQueue> standalone_;
  const CancellationToken root_;
  mutable std::mutex mutex_;
  std::shared_ptr<ServerHandler> handler_;
  ClientRecord client_;
  bool stream_open_ = false;
  bool closed_ = false;
  InFlight::Entries in_flight_;
  std::deque<RequestId> early_cancellations_;
  std::size_t early_cancellation_bytes_ = 0;
};

}  // namespace tolvarine
