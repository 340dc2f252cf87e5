/*
 * Turns inbox addresses into handles and runs the store work on the queue's reader or writer. A
 * lookup only reads on the reader. An inbox read first looks at the inbox to learn its
 * undeliverable runs, then reads, sealing a batch if needed, on the writer with those runs.
 * inbox_exists instead calls the store directly on the calling thread.
 */
#include "queue/inbox.h"

#include <mutex>
#include <utility>

#include "api/inbox_address.h"
#include "api/wire_size.h"
#include "queue/inbox_look.h"
#include "queue/store_calls.h"
#include "store/inbox.h"
#include "store/reads.h"

namespace tolvarine {

asio::awaitable<Result<InboxTarget>> lookup_inbox(const Queue& queue, std::string_view address) {
  const auto handle = parse_inbox_uri(address);
  if (!handle) co_return fail(inbox_not_found());
  // The operation runs later on the reader, so it owns a copy of the handle rather than viewing
  // the caller's text.
  auto operation = [handle = std::string(*handle)](StoreReader& store) {
    return store.subscription_by_handle(handle);
  };
  auto found = co_await run_on_reader(queue, std::move(operation));
  if (!found) co_return fail(std::move(found).error());
  // The address is kept exactly as sent, not as parsed, and the label is moved out of the lookup
  // result.
  InboxTarget target{.address = std::string(address),
                     .subscription_id = found->subscription_id,
                     .stream_id = found->stream_id,
                     .label = std::move(found->label)};
  co_return std::move(target);
}

asio::awaitable<Result<ServerResult>> read_inbox_resource(const Queue& queue,
                                                          std::string_view address,
                                                          const RequestId& request_id,
                                                          bool with_result_type) {
  const auto handle = parse_inbox_uri(address);
  if (!handle) co_return fail(inbox_not_found());
  // The look comes first and its runs are moved into the write, which then steps over them. With
  // no event bound, the look-ahead comes from the byte limit alone: 16384 / kLeastEventBytes + 1
  // messages.
  auto known = co_await runs_for_delivery(InboxLooker::of(queue), std::string(*handle),
                                          delivery_look_ahead(kNoEventBound, kResultByteLimit));
  auto operation = [handle = std::string(*handle), address = std::string(address), request_id,
                    with_result_type, known = std::move(known)](StoreWriter& store) {
    return store.read_inbox(handle, address, request_id, with_result_type, known);
  };
  co_return co_await run_on_writer(queue, std::move(operation));
}

bool inbox_exists(const Queue& queue, std::string_view text) {
  const auto handle = parse_inbox_uri(text);
  if (!handle) return false;
  auto& reader = *queue.reader();
  // Runs on a worker, whose loop an escaping exception would end: a lookup
  // that breaks down answers "no such inbox" like any failed lookup.
  try {
    // The lock is released when the try block is left, so the catch returns false without holding
    // the reader's mutex.
    auto lock = reader.use();
    return reader.store->subscription_by_handle(*handle).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace tolvarine
