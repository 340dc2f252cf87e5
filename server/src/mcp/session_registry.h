// The sessions of one route, by id. Each route has its own registry, so a
// session id of one route is unknown on the other. Sessions never expire:
// only the client's DELETE removes one. Thread-safe; the lock is held only
// for one table operation, never across a wait.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/error.h"
#include "mcp/session.h"

namespace tolvarine {

// 32 lower-case hexadecimal digits of 16 bytes from the cryptographic
// random source.
Result<std::string> new_session_id();

class SessionRegistry {
 public:
  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  void insert(std::shared_ptr<Session> session);
  // Null when the id is unknown (or was closed).
  std::shared_ptr<Session> find(std::string_view id) const;
  // Takes the session out; null when the id is unknown.
  std::shared_ptr<Session> remove(std::string_view id);
  std::size_t size() const;

 private:
  // Looked up by the header's bytes as they are, without a copy.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>, IdHash, std::equal_to<>> sessions_;
};

}  // namespace tolvarine
