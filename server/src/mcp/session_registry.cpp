/*
 * Runs find and size under a shared lock and insert and remove under an exclusive one. The
 * transparent hash and equal_to look up a string_view key without building a string. Inserting an
 * id already present replaces its session.
 */
#include "mcp/session_registry.h"

#include <mutex>

#include "api/ids.h"

namespace tolvarine {

Result<std::string> new_session_id() {
  // An identifier without its prefix: the same random source and digits.
  auto id = new_id("");
  // The error passes through unchanged.
  if (!id) return id;
  return std::move(*id);
}

void SessionRegistry::insert(std::shared_ptr<Session> session) {
  std::unique_lock lock(mutex_);
  // Copied first: the assignment's right side is evaluated before the subscript, so `session`
  // would already be moved.
  std::string id = session->id();
  sessions_[std::move(id)] = std::move(session);
}

std::shared_ptr<Session> SessionRegistry::find(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SessionRegistry::remove(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

std::size_t SessionRegistry::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace tolvarine
