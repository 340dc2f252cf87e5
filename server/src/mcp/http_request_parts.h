// The parts of the HTTP request that carried a client message, as the
// handler sees them: method, target, headers in arrival order, and typed
// extensions that request layers attach (for example the agent name of the
// agent route). Owned copies, so they outlive the connection's buffers.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarine {

// One value per type; inserting a value of a type that is there replaces it.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& held : values_) {
      if (held.type() == typeid(T)) {
        held = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::move(value));
  }

  template <class T>
  const T* get() const {
    for (const auto& held : values_) {
      if (const T* found = std::any_cast<T>(&held)) return found;
    }
    return nullptr;
  }

 private:
  std::vector<std::any> values_;
};

// The agent name that the route "/mcp/agent/{agent}" attaches to each of its
// requests, after checking it; the handler reads it from the extensions.
struct AgentName {
  std::string value;
};

struct HttpRequestParts {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  Extensions extensions;

  // The first value of the header `name` (names compare without regard to
  // ASCII case), whatever bytes it holds.
  std::optional<std::string_view> first_header(std::string_view name) const;
};

}  // namespace tolvarine
