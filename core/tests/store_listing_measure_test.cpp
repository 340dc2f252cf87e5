// The measure of a listing page taken by addition must equal the full measure
// of every prefix of the page, with next_after null and with every label as
// next_after: the full measure remains the reference, and this guards the
// addition should the writer's escaping ever change.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/wire_size.h"
#include "store/listing_measure.h"

namespace tolvarine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Labels whose text needs escaping, once in the structured content and again
// inside the text content: quotes, backslashes, control characters, and
// characters that pass unescaped.
const std::vector<std::string>& awkward_labels() {
  static const std::vector<std::string> labels = {
      "",
      "a",
      "quote \" back \\ slash /",
      std::string("ctl \x01\b\f\n\r\t\x1f\x7f end"),
      "utf8 \xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e \xe2\x80\xa8",
      std::string(128, 'n'),
      // A long next_after: every character escaped twice over.
      std::string(64, '"') + std::string(64, '\\'),
      std::string(128, '\x01'),
  };
  return labels;
}

SubscriptionEntry entry(std::string label, const char* metadata, bool waiting = false) {
  return SubscriptionEntry{
      .label = std::move(label),
      .handle = "sub_" + std::string(32, 'h'),
      .waiting = waiting,
      .last_active_at = "2025-01-02T03:04:05.678Z",
      .metadata = metadata ? std::optional<Json>(*parse_json(metadata)) : std::nullopt,
  };
}

std::uint64_t full_measure(const std::vector<std::string>& names, std::size_t n,
                           std::optional<std::string> next_after) {
  return result_wire_bytes(StreamResult(StreamListed{
      std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(n)),
      std::move(next_after)}));
}

std::uint64_t full_measure(const std::string& stream, const std::vector<SubscriptionEntry>& entries,
                           std::size_t n, std::optional<std::string> next_after) {
  return result_wire_bytes(SubscriptionResult(SubscriptionListed{
      stream,
      std::vector<SubscriptionEntry>(entries.begin(), entries.begin() + static_cast<long>(n)),
      std::move(next_after)}));
}

// Every label of the table and every key of the page as next_after, against
// the full measure; and the lower bound below all of them.
template <class Full>
void expect_next_after_measures(const ListingMeasure& measure, const std::vector<std::string>& keys,
                                Full full, std::size_t n) {
  std::uint64_t least = kMax;
  for (const auto& key : keys) {
    const std::uint64_t with = measure.with_next_after(key);
    EXPECT_EQ(with, full(n, key)) << "prefix of " << n << ", next_after of " << key.size()
                                  << " bytes";
    least = std::min(least, with);
  }
  EXPECT_EQ(measure.lower_bound(), measure.with_next_after(""));
  EXPECT_LE(measure.lower_bound(), least);
  EXPECT_LE(measure.lower_bound(), measure.bytes());
}

TEST(ListingMeasure, EqualsTheFullMeasureOfEveryStreamPagePrefix) {
  std::vector<std::vector<std::string>> pages = {{}, {"a"}, {"agents", "b", ""}, awkward_labels()};
  std::vector<std::string> long_names;
  for (int i = 0; i < 12; ++i) long_names.push_back(std::to_string(i) + std::string(300, '"'));
  pages.push_back(long_names);
  for (const auto& names : pages) {
    std::vector<std::string> keys = awkward_labels();
    keys.insert(keys.end(), names.begin(), names.end());
    const auto full = [&](std::size_t n, std::optional<std::string> next_after) {
      return full_measure(names, n, std::move(next_after));
    };
    ListingMeasure measure(full(0, std::nullopt));
    expect_next_after_measures(measure, keys, full, 0);
    for (std::size_t n = 1; n <= names.size(); ++n) {
      EXPECT_EQ(measure.add(Json(names[n - 1])), full(n, std::nullopt)) << "prefix of " << n;
      expect_next_after_measures(measure, keys, full, n);
    }
  }
}

TEST(ListingMeasure, EqualsTheFullMeasureOfEverySubscriptionPagePrefix) {
  std::vector<SubscriptionEntry> awkward;
  for (const auto& label : awkward_labels()) awkward.push_back(entry(label, nullptr, true));
  const std::vector<std::vector<SubscriptionEntry>> pages = {
      {},
      {entry("a", nullptr)},
      {entry("a", "{}"), entry("b", R"({"r":1})", true), entry("c", "null")},
      {entry("m", R"({"text":"quotes \" and backslashes \\ and / slashes"})"),
       entry("n", R"({"ctl":"\u0000\u0001\b\f\n\r\t\u001f\u007f"})"),
       entry("o", R"({"utf8":"é ✓ 𝄞 \u2028\u2029"})"),
       entry("p", R"({"n":[1.5,-0.0,1e300,-9223372036854775808,18446744073709551615]})"),
       entry("q", R"({"nested":{"z":{"y":[{"x":[[[]]]}]}},"a":true,"b":false})")},
      awkward,
  };
  for (const std::string stream : {"agents", "stream \"with\" \\ escapes \n"}) {
    for (const auto& entries : pages) {
      std::vector<std::string> keys = awkward_labels();
      for (const auto& e : entries) keys.push_back(e.label);
      const auto full = [&](std::size_t n, std::optional<std::string> next_after) {
        return full_measure(stream, entries, n, std::move(next_after));
      };
      ListingMeasure measure(full(0, std::nullopt));
      expect_next_after_measures(measure, keys, full, 0);
      for (std::size_t n = 1; n <= entries.size(); ++n) {
        EXPECT_EQ(measure.add(to_json(entries[n - 1])), full(n, std::nullopt))
            << "prefix of " << n;
        expect_next_after_measures(measure, keys, full, n);
      }
    }
  }
}

TEST(ListingMeasure, TextThatCannotBeWrittenFailsEveryBoundAsTheFullMeasureDoes) {
  const std::string bad = "bad \xff utf-8";
  const std::vector<std::string> names = {"a", bad, "c"};
  const auto full = [&](std::size_t n, std::optional<std::string> next_after) {
    return full_measure(names, n, std::move(next_after));
  };
  ListingMeasure measure(full(0, std::nullopt));
  EXPECT_LT(measure.add(Json(names[0])), kMax);
  EXPECT_EQ(measure.with_next_after(bad), kMax);
  EXPECT_EQ(full(1, bad), kMax);
  EXPECT_LT(measure.with_next_after("a"), kMax);

  EXPECT_EQ(measure.add(Json(names[1])), kMax);
  EXPECT_EQ(full(2, std::nullopt), kMax);
  EXPECT_EQ(measure.add(Json(names[2])), kMax);
  EXPECT_EQ(measure.with_next_after("c"), kMax);
  EXPECT_EQ(measure.lower_bound(), kMax);

  // A page whose stream name cannot be written starts at the largest number.
  ListingMeasure unwritable(full_measure(bad, {}, 0, std::nullopt));
  EXPECT_EQ(unwritable.bytes(), kMax);
  EXPECT_EQ(unwritable.add(to_json(entry("a", nullptr))), kMax);
  EXPECT_EQ(unwritable.with_next_after("a"), kMax);
}

}  // namespace
}  // namespace tolvarine
