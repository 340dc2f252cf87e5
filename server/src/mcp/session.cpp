/*
 * Implements Session with one mutex taken by every accessor and mutator, so the handler, client
 * record, stream claim and request lists change as a whole. Each request in flight is a list entry
 * holding a child of the root token. Its InFlight handle erases that entry on destruction, and a
 * list's iterators survive other insertions and erasures. A cancellation that finds no request is
 * kept in a bounded deque until begin_request consumes it.
 */
#include "mcp/session.h"

#include <algorithm>
#include <variant>

#include "mcp/handler.h"

namespace tolvarine {

Session::Session(std::string id, std::shared_ptr<ServerHandler> handler, std::size_t standalone_capacity)
    : id_(std::move(id)),
      standalone_(std::make_shared<EventQueue>(standalone_capacity)),
      handler_(std::move(handler)) {}

std::shared_ptr<Session> Session::transient(std::shared_ptr<ServerHandler> handler) {
  auto session = std::make_shared<Session>(std::string(), std::move(handler), 1);
  // Closed at once, so a transient session never offers a standalone stream; the capacity of 1 is
  // never used.
  session->standalone_->close();
  return session;
}

std::shared_ptr<ServerHandler> Session::handler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

ClientRecord Session::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

std::optional<std::string> Session::protocol_version() const {
  std::lock_guard lock(mutex_);
  return client_.protocol_version;
}

bool Session::negotiated() const {
  std::lock_guard lock(mutex_);
  return client_.negotiated;
}

void Session::set_client(ClientRecord record) {
  std::lock_guard lock(mutex_);
  client_ = std::move(record);
}

void Session::set_protocol_version(std::string version) {
  std::lock_guard lock(mutex_);
  // Null parameters, as in a session begun without initialize, gain no key.
  if (client_.initialize_params.is_object()) client_.initialize_params["protocolVersion"] = version;
  client_.protocol_version = std::move(version);
}

bool Session::open_standalone_stream() {
  std::lock_guard lock(mutex_);
  if (stream_open_ || closed_) return false;
  stream_open_ = true;
  return true;
}

void Session::close_standalone_stream() {
  std::lock_guard lock(mutex_);
  stream_open_ = false;
}

// A moved-from shared_ptr is null, so the source's destructor skips the erase.
Session::InFlight::InFlight(InFlight&& other) noexcept
    : session_(std::move(other.session_)), entry_(other.entry_) {}

Session::InFlight::~InFlight() {
  if (!session_) return;
  std::lock_guard lock(session_->mutex_);
  session_->in_flight_.erase(entry_);
}

namespace {

// What a remembered id costs against the byte budget.
std::size_t id_bytes(const RequestId& id) {
  const auto* text = std::get_if<std::string>(&id);
  return text ? text->size() : 0;
}

}  // namespace

Session::InFlight Session::begin_request(const RequestId& id) {
  std::lock_guard lock(mutex_);
  in_flight_.emplace_back(id, root_.child());
  if (auto early = std::find(early_cancellations_.begin(), early_cancellations_.end(), id);
      early != early_cancellations_.end()) {
    // The bytes are taken off before erase invalidates the iterator.
    early_cancellation_bytes_ -= id_bytes(*early);
    early_cancellations_.erase(early);
    in_flight_.back().second.cancel();
  }
  return InFlight(shared_from_this(), std::prev(in_flight_.end()));
}

bool Session::cancel_request(const RequestId& id) {
  std::lock_guard lock(mutex_);
  bool found = false;
  // Cancels every entry with this id, not only the first.
  for (const auto& [entry_id, token] : in_flight_) {
    if (entry_id == id) {
      token.cancel();
      found = true;
    }
  }
  if (found) return true;
  remember_cancellation(id);
  return false;
}

void Session::remember_cancellation(const RequestId& id) {
  const std::size_t bytes = id_bytes(id);
  // A numeric id costs 0 bytes, so only the count bounds those.
  if (bytes > kRememberedCancellationBytes) return;
  // Named again: it counts as the newest.
  if (auto known = std::find(early_cancellations_.begin(), early_cancellations_.end(), id);
      known != early_cancellations_.end()) {
    early_cancellations_.erase(known);
    // The removed entry is the same id, so it cost exactly `bytes`.
    early_cancellation_bytes_ -= bytes;
  }
  // Drops oldest first; with 64 held, one goes before the push. The check above guarantees an
  // empty deque satisfies both bounds, so the loop ends.
  while (early_cancellations_.size() >= kRememberedCancellations ||
         early_cancellation_bytes_ + bytes > kRememberedCancellationBytes) {
    early_cancellation_bytes_ -= id_bytes(early_cancellations_.front());
    early_cancellations_.pop_front();
  }
  early_cancellations_.push_back(id);
  early_cancellation_bytes_ += bytes;
}

void Session::close() {
  std::shared_ptr<ServerHandler> gone;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Moved out under the lock, so handler() returns null from now on.
    gone = std::move(handler_);
  }
  // Cancelled outside the lock.
  root_.cancel();
  standalone_->close();
  // The handler goes when its last request lets go of it; held here it
  // would go now, outside the lock.
}

bool Session::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace tolvarine
