#include "tools/announcer.h"

namespace tolvarine {

void start_tool_list_announcer(const Agent&, const MessageContext&) {}

}  // namespace tolvarine
