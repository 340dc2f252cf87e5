// An inbox address as a client sends it in resources/read, resources/
// subscribe and subscriptions/listen.
#include "api/ids.h"
#include "api/inbox_address.h"
#include "fuzz_support.h"

namespace tolvarine::fuzz {

void fuzz_inbox_address(FuzzInput input) {
  const std::string_view uri = as_text(input);
  const auto handle = parse_inbox_uri(uri);
  if (!handle) return;
  fuzz_require(handle->data() == uri.data() + kInboxUriPrefix.size() &&
                   handle->size() == uri.size() - kInboxUriPrefix.size(),
               "the handle is the whole rest of the address");
  fuzz_require(handle->starts_with(kSubscriptionIdPrefix), "the handle begins with sub_");
  fuzz_require(handle->find('/') == std::string_view::npos, "the handle holds no slash");
}

}  // namespace tolvarine::fuzz
