#include "process_settings.h"

#include <malloc.h>
#include <signal.h>

namespace tolvarine {

void prepare_serving_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // glibc maps large blocks on their own, but raises that threshold to the
  // size of each such block freed (up to 32 MiB), so after one large answer
  // the next ones of that size come from the heaps of its arenas, which
  // keep them resident once they are freed. A fixed threshold turns that
  // off: a large block is always mapped on its own and unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
}

}  // namespace tolvarine
