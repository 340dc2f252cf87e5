/*
 * Finds a request header by name, lowercasing only the ASCII letters A to Z, so any other byte
 * must match exactly.
 */
#include "mcp/http_request_parts.h"

namespace tolvarine {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Scans in arrival order, so a repeated header yields its first value, and an absent one yields
// nullopt.
std::optional<std::string_view> HttpRequestParts::first_header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace tolvarine
