// Bearer tokens: the enrolled callers and the check of each request.
//
// Only a caller label and the SHA-256 digest of each token are kept; the
// token texts are wiped from memory as soon as loading ends, and a presented
// token is compared by digest in constant time against every entry.
//
// The file holds one entry a line: "label<TAB>token", or a token alone (its
// label is "token-" and the line number). Lines end at LF, trailing CRs are
// dropped, blank lines and lines whose first non-blank character is "#" are
// skipped; labels and tokens are trimmed of Unicode White_Space.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/expected.h"
#include "http/header_field.h"
#include "http/plain_text_answer.h"

namespace tolvarine {

inline constexpr std::size_t kMinBearerTokenBytes = 32;

struct EnrolledToken {
  std::string caller;
  std::array<std::uint8_t, 32> digest{};
};

// In file order; at least one entry, labels unique, digests unique.
struct BearerTokens {
  std::vector<EnrolledToken> entries;
};

// Reads and checks the file named on the command line; the error text names
// the path and, for a faulty line, its number.
Expected<BearerTokens, std::string> load_bearer_tokens(const std::string& path);

// The checks of load_bearer_tokens over a file's text (valid UTF-8); `path`
// only appears in messages.
Expected<BearerTokens, std::string> enrol_bearer_tokens(std::string_view path,
                                                        std::string_view text);

// The caller label of the enrolled token that the request's one
// `authorization` header carries as "Bearer <token>", or none.
std::optional<std::string_view> match_bearer_token(const BearerTokens& tokens,
                                                   HeaderList headers);

// The layer in front of every route: none to let the request pass, else the
// 401 answer, which does not say what was wrong.
std::optional<PlainTextAnswer> require_bearer_token(const BearerTokens& tokens,
                                                    HeaderList headers);

}  // namespace tolvarine
