// Cutting listing rows to the page that is sent. The reference is the cut by
// full measures: from the longest page down, the first whose whole result
// fits. The cut in use measures each row once and must agree with it on every
// page, whichever way next_after moves the size.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/wire_size.h"
#include "store/listing_page.h"

namespace tolvarine {
namespace {

constexpr const char* kSubscriptionTooLarge =
    "a subscription discovery entry exceeds the result byte limit";
constexpr const char* kStreamTooLarge = "a stream discovery entry exceeds the result byte limit";

// What a cut gives: the kept labels and next_after, or an error message.
struct Cut {
  std::vector<std::string> kept;
  std::optional<std::string> next_after;
  std::optional<std::string> error;
  bool operator==(const Cut&) const = default;
};

void PrintTo(const Cut& cut, std::ostream* out) {
  if (cut.error) {
    *out << "error " << *cut.error;
    return;
  }
  *out << cut.kept.size() << " kept, next_after "
       << (cut.next_after ? "of " + std::to_string(cut.next_after->size()) + " bytes" : "null");
}

Cut cut_of(const Result<SubscriptionResult>& page) {
  if (!page) return Cut{{}, std::nullopt, page.error().message};
  const auto& listed = std::get<SubscriptionListed>(*page);
  Cut cut{{}, listed.next_after, std::nullopt};
  for (const auto& entry : listed.subscriptions) cut.kept.push_back(entry.label);
  return cut;
}

Cut cut_of(const Result<StreamResult>& page) {
  if (!page) return Cut{{}, std::nullopt, page.error().message};
  const auto& listed = std::get<StreamListed>(*page);
  return Cut{listed.streams, listed.next_after, std::nullopt};
}

// The cut by full measures, as it was first written.
Cut reference_cut(const SubscriptionRows& rows) {
  auto entries = rows.entries;
  bool has_more = entries.size() > rows.limit;
  if (has_more) entries.resize(rows.limit);
  for (;;) {
    std::optional<std::string> next_after;
    if (has_more && !entries.empty()) next_after = entries.back().label;
    const SubscriptionResult page = SubscriptionListed{rows.stream, entries, next_after};
    if (result_wire_bytes(page) <= kResultByteLimit) return cut_of(page);
    if (entries.size() <= 1) return Cut{{}, std::nullopt, kSubscriptionTooLarge};
    entries.pop_back();
    has_more = true;
  }
}

Cut reference_cut(const StreamRows& rows) {
  auto names = rows.names;
  bool has_more = names.size() > rows.limit;
  if (has_more) names.resize(rows.limit);
  for (;;) {
    std::optional<std::string> next_after;
    if (has_more && !names.empty()) next_after = names.back();
    const StreamResult page = StreamListed{names, next_after};
    if (result_wire_bytes(page) <= kResultByteLimit) return cut_of(page);
    if (names.size() <= 1) return Cut{{}, std::nullopt, kStreamTooLarge};
    names.pop_back();
    has_more = true;
  }
}

SubscriptionEntry entry(std::string label, std::string pad = "") {
  return SubscriptionEntry{
      .label = std::move(label),
      .handle = "sub_" + std::string(32, 'h'),
      .waiting = false,
      .last_active_at = "2025-01-02T03:04:05.678Z",
      .metadata = pad.empty() ? std::nullopt : std::optional<Json>(Json{{"pad", pad}}),
  };
}

// Pads the metadata of entries[index] so that the page of the first `count`
// entries with `next_after` measures exactly `target`: an 'x' adds two bytes
// (its text and the text's copy), a newline five ("\n", then "\\n").
void pad_to(std::vector<SubscriptionEntry>& entries, std::size_t index, std::size_t count,
            const std::optional<std::string>& next_after, std::uint64_t target) {
  const auto measure = [&] {
    return result_wire_bytes(SubscriptionResult(SubscriptionListed{
        "s", {entries.begin(), entries.begin() + static_cast<long>(count)}, next_after}));
  };
  entries[index].metadata = Json{{"pad", ""}};
  const std::uint64_t missing = target - measure();
  std::string pad = missing % 2 == 0 ? std::string(missing / 2, 'x')
                                     : "\n" + std::string((missing - 5) / 2, 'x');
  entries[index].metadata = Json{{"pad", pad}};
  ASSERT_EQ(measure(), target);
}

std::vector<std::string> labels(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

// A label that costs far more as next_after than as part of its small entry
// costs the page: each character is escaped once in the structured content
// and twice in the text.
const std::string kEscapedLabel = std::string(64, '"') + std::string(64, '\\');

TEST(ListingPage, KeepsTheLongestPrefixWhoseWholeResultFits) {
  struct Case {
    const char* name;
    std::vector<SubscriptionEntry> entries;
    std::uint64_t limit;
    Cut expected;
  };
  std::vector<Case> cases;
  cases.push_back({"everything fits on the last page",
                   {entry("a"), entry("b"), entry("c")},
                   5,
                   {labels({"a", "b", "c"}), std::nullopt, std::nullopt}});
  cases.push_back({"the row past the limit only tells that more follow",
                   {entry("a"), entry("b"), entry("c"), entry("d")},
                   3,
                   {labels({"a", "b", "c"}), "c", std::nullopt}});
  {
    std::vector<SubscriptionEntry> big;
    for (const char* label : {"a", "b", "c", "d", "e", "f"}) {
      big.push_back(entry(label, std::string(3000, 'm')));
    }
    cases.push_back({"bytes cut the last page", big, 6, {labels({"a", "b"}), "b", std::nullopt}});
  }
  {
    std::vector<SubscriptionEntry> exact = {entry("a"), entry("b")};
    pad_to(exact, 1, 2, std::nullopt, kResultByteLimit);
    cases.push_back({"a last page of exactly the limit", exact, 2,
                     {labels({"a", "b"}), std::nullopt, std::nullopt}});
    exact.push_back(entry("c"));
    // "b" and \"b\" take the place of null and null.
    cases.push_back({"the same page with more to follow and a next_after as short as null", exact,
                     2, {labels({"a", "b"}), "b", std::nullopt}});
  }
  {
    std::vector<SubscriptionEntry> longer = {entry("a"), entry("bbbbbbbbbb"), entry("c")};
    pad_to(longer, 1, 2, std::nullopt, kResultByteLimit);
    cases.push_back({"the same with a next_after longer than null", longer, 2,
                     {labels({"a"}), "a", std::nullopt}});
  }
  {
    std::vector<SubscriptionEntry> over = {entry("a"), entry("b")};
    pad_to(over, 1, 2, std::nullopt, kResultByteLimit + 1);
    cases.push_back(
        {"a last page one byte over the limit", over, 2, {labels({"a"}), "a", std::nullopt}});
    // The one next_after shorter than null: "" and \"\".
    over[1].label = "";
    pad_to(over, 1, 2, std::nullopt, kResultByteLimit + 1);
    over.push_back(entry("c"));
    cases.push_back({"the same page with more to follow after an empty label", over, 2,
                     {labels({"a", ""}), "", std::nullopt}});
  }
  {
    std::vector<SubscriptionEntry> dip = {entry("a"), entry(kEscapedLabel), entry("c"),
                                          entry("d")};
    pad_to(dip, 0, 2, kEscapedLabel, kResultByteLimit + 1);
    cases.push_back({"a page ending at a costly label is too large, a longer one fits", dip, 3,
                     {labels({"a", kEscapedLabel.c_str(), "c"}), "c", std::nullopt}});
    cases.push_back({"and a page that must end at it is cut before it", dip, 2,
                     {labels({"a"}), "a", std::nullopt}});
  }
  {
    std::vector<SubscriptionEntry> alone = {entry("aaaaaaaaaa")};
    pad_to(alone, 0, 1, std::nullopt, kResultByteLimit);
    cases.push_back({"a first row that fits only as the last page", alone, 1,
                     {labels({"aaaaaaaaaa"}), std::nullopt, std::nullopt}});
    alone.push_back(entry("b"));
    cases.push_back(
        {"a first row too large with its next_after", alone, 1, {{}, std::nullopt, kSubscriptionTooLarge}});
  }
  cases.push_back({"a first row too large for any page",
                   {entry("a", std::string(20000, 'm')), entry("b")},
                   10,
                   {{}, std::nullopt, kSubscriptionTooLarge}});
  cases.push_back({"no rows", {}, 10, {{}, std::nullopt, std::nullopt}});
  cases.push_back({"a row that cannot be written ends the page before it",
                   {entry("a"), entry("bad \xff"), entry("c")},
                   10,
                   {labels({"a"}), "a", std::nullopt}});
  cases.push_back({"a first row that cannot be written",
                   {entry("bad \xff"), entry("c")},
                   10,
                   {{}, std::nullopt, kSubscriptionTooLarge}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SubscriptionRows rows{"s", c.entries, c.limit};
    EXPECT_EQ(cut_of(subscription_page(rows)), c.expected);
    EXPECT_EQ(reference_cut(rows), c.expected);
  }

  EXPECT_EQ(cut_of(subscription_page(SubscriptionRows{std::string(20000, 's'), {}, 10})),
            (Cut{{}, std::nullopt, kSubscriptionTooLarge}));
  EXPECT_EQ(cut_of(stream_page(StreamRows{{std::string(9000, 'n'), "b"}, 10})),
            (Cut{{}, std::nullopt, kStreamTooLarge}));
}

// Pages swept across the limit a byte or two at a time, with labels and
// names of every cost as next_after: the cut must agree with the reference on
// each.
TEST(ListingPage, AgreesWithCuttingByFullMeasuresAcrossTheLimit) {
  const std::vector<std::string> last_labels = {"z", std::string(128, 'z'), kEscapedLabel,
                                                "quote \" and \n"};
  int cut_short = 0;
  for (const auto& last : last_labels) {
    for (std::size_t pad = 7000; pad < 7200; ++pad) {
      std::vector<SubscriptionEntry> entries = {entry("a", std::string(pad, 'x')),
                                                entry("b", "\"\\\n" + std::string(600, 'y')),
                                                entry(last), entry("c"), entry("d")};
      for (std::uint64_t limit : {3u, 4u, 5u}) {
        const SubscriptionRows rows{"s", entries, limit};
        const Cut cut = cut_of(subscription_page(rows));
        ASSERT_EQ(cut, reference_cut(rows)) << "pad " << pad << ", limit " << limit;
        if (cut.kept.size() < std::min<std::size_t>(limit, entries.size())) ++cut_short;
      }
    }
  }
  for (std::size_t length = 200; length < 400; ++length) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back(std::to_string(100 + i) + std::string(147, 'n'));
    names[40] = std::string(length, '"');
    for (std::uint64_t limit : {41u, 59u, 60u}) {
      const StreamRows rows{names, limit};
      const Cut cut = cut_of(stream_page(rows));
      ASSERT_EQ(cut, reference_cut(rows)) << "length " << length << ", limit " << limit;
      if (cut.kept.size() < std::min<std::size_t>(limit, names.size())) ++cut_short;
    }
  }
  // The sweeps reach the limit often enough to test the cut.
  EXPECT_GT(cut_short, 1000);
}

}  // namespace
}  // namespace tolvarine
