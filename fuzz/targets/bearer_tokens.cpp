// A bearer-token file as the loader reads it from disk, and a presented
// Authorization header checked against what it enrolled. The input is the
// file's bytes, a NUL, and the header's value.
#include <set>
#include <string>

#include "api/unicode_text.h"
#include "fuzz_support.h"
#include "http/bearer_tokens.h"

namespace tolvarine::fuzz {

void fuzz_bearer_tokens(FuzzInput input) {
  Pieces pieces(as_text(input), '\0');
  const std::string_view file = pieces.next();
  const std::string_view authorization = pieces.rest();

  const MemoryFile memory(file);
  const std::string path = memory.path();
  const auto loaded = load_bearer_tokens(path);
  if (!is_valid_utf8(file)) {
    fuzz_require(!loaded.has_value(), "a file that is not UTF-8 is refused");
    return;
  }
  // Reading from disk must change nothing: the file's text decides.
  const auto enrolled = enrol_bearer_tokens(path, file);
  fuzz_require(loaded.has_value() == enrolled.has_value(), "the loaded file and its text agree");
  if (!loaded) {
    fuzz_require(loaded.error() == enrolled.error(), "the loaded file and its text fail alike");
    fuzz_require(is_valid_utf8(loaded.error()), "a loading failure is UTF-8 text");
    return;
  }

  const BearerTokens& tokens = *loaded;
  fuzz_require(!tokens.entries.empty(), "an enrolled file has a token");
  std::set<std::string> callers;
  for (const auto& entry : tokens.entries) {
    fuzz_require(!entry.caller.empty() && callers.insert(entry.caller).second, "caller labels are unique");
  }

  const HeaderField header{"Authorization", authorization};
  const auto caller = match_bearer_token(tokens, HeaderList(&header, 1));
  fuzz_require(!caller || callers.contains(std::string(*caller)), "a match names an enrolled caller");
  fuzz_require(require_bearer_token(tokens, HeaderList(&header, 1)).has_value() != caller.has_value(),
               "the layer lets exactly the matching requests pass");
}

}  // namespace tolvarine::fuzz
