// Replays the stored fuzz corpus through the targets, so the seeds and the
// inputs of past findings keep guarding the properties in every build. A
// broken property aborts the run with its description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace tolvarine::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = TOLVARINE_FUZZ_CORPUS;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzCorpus : public testing::TestWithParam<FuzzTarget> {};

}  // namespace

// Names the target in test listings instead of dumping its bytes.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

namespace {

TEST_P(FuzzCorpus, EveryStoredInputKeepsTheProperties) {
  const FuzzTarget target = GetParam();
  const fs::path folder = kCorpus / std::string(target.name);
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  std::size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    const auto bytes = read_bytes(entry.path());
    target.run(FuzzInput(bytes.data(), bytes.size()));
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << "a target without seeds starts from nothing";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(fuzz_targets().begin(), fuzz_targets().end()),
                         [](const testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

TEST(FuzzCorpusFolders, EachBelongsToATarget) {
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    const auto targets = fuzz_targets();
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const FuzzTarget& t) { return t.name == name; }))
        << name;
  }
}

}  // namespace
}  // namespace tolvarine::fuzz
