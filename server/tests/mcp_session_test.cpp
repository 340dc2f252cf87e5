// A session's requests in flight and their cancellation: cancellations that
// arrive before the request they name, and how many of those it keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mcp/session.h"

namespace tolvarine::testing {
namespace {

std::shared_ptr<Session> new_session() { return std::make_shared<Session>("s", nullptr, 4); }

RequestId number(std::int64_t n) { return RequestId(n); }

TEST(SessionCancellation, ACancellationReadBeforeItsRequestCancelsItOnce) {
  auto session = new_session();
  EXPECT_FALSE(session->cancel_request(number(9)));
  {
    Session::InFlight other = session->begin_request(number(10));
    EXPECT_FALSE(other.token().is_cancelled());
    Session::InFlight named = session->begin_request(number(9));
    EXPECT_TRUE(named.token().is_cancelled());
  }
  // Used up by the request it cancelled.
  Session::InFlight again = session->begin_request(number(9));
  EXPECT_FALSE(again.token().is_cancelled());
}

TEST(SessionCancellation, ACancellationThatFindsItsRequestIsNotKept) {
  auto session = new_session();
  {
    Session::InFlight running = session->begin_request(number(5));
    EXPECT_TRUE(session->cancel_request(number(5)));
    EXPECT_TRUE(running.token().is_cancelled());
  }
  Session::InFlight later = session->begin_request(number(5));
  EXPECT_FALSE(later.token().is_cancelled());
}

TEST(SessionCancellation, NumberAndStringIdsStayApart) {
  struct Case {
    const char* what;
    RequestId cancelled;
    RequestId other;
  };
  const Case cases[] = {
      {"the number 9, then the text \"9\"", number(9), RequestId(std::string("9"))},
      {"the text \"9\", then the number 9", RequestId(std::string("9")), number(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = new_session();
    session->cancel_request(c.cancelled);
    {
      Session::InFlight other = session->begin_request(c.other);
      EXPECT_FALSE(other.token().is_cancelled());
    }
    // Still kept for its own kind.
    Session::InFlight named = session->begin_request(c.cancelled);
    EXPECT_TRUE(named.token().is_cancelled());
  }
}

TEST(SessionCancellation, OnlyTheNewestEarlyCancellationsAreKept) {
  // By count: one more than the limit drops the oldest.
  auto session = new_session();
  const auto limit = static_cast<std::int64_t>(Session::kRememberedCancellations);
  for (std::int64_t id = 0; id <= limit; ++id) session->cancel_request(number(id));
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{1}, limit}) {
    Session::InFlight request = session->begin_request(number(id));
    EXPECT_EQ(request.token().is_cancelled(), id != 0) << id;
  }

  // Naming an id again makes it the newest.
  session = new_session();
  for (std::int64_t id = 0; id < limit; ++id) session->cancel_request(number(id));
  session->cancel_request(number(0));
  session->cancel_request(number(limit));
  EXPECT_TRUE(session->begin_request(number(0)).token().is_cancelled());
  EXPECT_FALSE(session->begin_request(number(1)).token().is_cancelled());

  // By the bytes of string ids: a long id pushes older ones out, and one
  // longer than the whole budget is not kept at all.
  session = new_session();
  const std::size_t budget = Session::kRememberedCancellationBytes;
  const RequestId first(std::string(budget / 2 + 1, 'a'));
  const RequestId second(std::string(budget / 2 + 1, 'b'));
  const RequestId too_long(std::string(budget + 1, 'c'));
  session->cancel_request(first);
  session->cancel_request(number(1));
  session->cancel_request(second);
  session->cancel_request(too_long);
  EXPECT_TRUE(session->begin_request(number(1)).token().is_cancelled());
  EXPECT_FALSE(session->begin_request(first).token().is_cancelled());
  EXPECT_TRUE(session->begin_request(second).token().is_cancelled());
  EXPECT_FALSE(session->begin_request(too_long).token().is_cancelled());
}

}  // namespace
}  // namespace tolvarine::testing
