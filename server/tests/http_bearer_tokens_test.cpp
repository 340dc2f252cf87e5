/*
 * Tests three steps. enrol_bearer_tokens turns a token file's text into BearerTokens entries, one
 * per line in file order, or returns the first error with the file name and line number.
 * load_bearer_tokens reads such a file from disk and reports why it could not. match_bearer_token
 * and require_bearer_token look for the caller whose enrolled token appears in exactly one
 * well-formed Authorization header. Header views are built from owned strings, which stay alive
 * for as long as the views are used.
 */
#include "http/bearer_tokens.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tolvarine {
namespace {

// 32 bytes is the shortest token enrolment accepts. kT2 shows that these punctuation marks count
// as neither whitespace nor control characters.
const std::string kT1 = "abcdefghijklmnopqrstuvwxyz012345";  // 32 bytes
const std::string kT2 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_.~+/";  // 32 bytes
// 32 bytes but only 16 characters, so it passes only because the length rule counts bytes.
const std::string kE16 = [] {
  std::string s;
  for (int i = 0; i < 16; ++i) s += "\xc3\xa9";  // 16 two-byte characters, 32 bytes
  return s;
}();

// Header fields that own their texts; views() is what a layer is given.
using OwnedHeaders = std::vector<std::pair<std::string, std::string>>;

// Each field is built from the strings inside `headers`, so `headers` is kept alive by each test
// while the returned fields are used.
std::vector<HeaderField> views(const OwnedHeaders& headers) {
  std::vector<HeaderField> fields;
  for (const auto& [name, value] : headers) fields.push_back({name, value});
  return fields;
}

// Returns the caller labels in entry order, which the cases compare against file order.
std::vector<std::string> callers_of(const BearerTokens& tokens) {
  std::vector<std::string> callers;
  for (const auto& entry : tokens.entries) callers.push_back(entry.caller);
  return callers;
}

TEST(EnrolBearerTokens, FileTextsGiveTheirCallersOrTheirExactError) {
  struct Case {
    std::string text;
    std::vector<std::string> callers;  // empty: `error` is expected
    std::string error;
  };
  // Each per-line error starts with the file name and a 1-based line number. For example, a second
  // "alice" line gives "bearer token file tokens.txt:2: duplicate caller \"alice\"".
  const std::string at = "bearer token file tokens.txt:";
  const std::vector<Case> cases = {
      {"", {}, "bearer token file tokens.txt contains no enrolled tokens"},
      {"# only\n\n \t \n  # comments\n\r\n", {}, "bearer token file tokens.txt contains no enrolled tokens"},
      {"alice\t" + kT1 + "\n", {"alice"}, ""},
      {"x#y\t" + kT1, {"x#y"}, ""},
      {"  Alice Smith \t  " + kT1 + "  \n" + kT2 + "\n", {"Alice Smith", "token-2"}, ""},
      {"#\n\n# c\n   \n" + kT1 + "\n", {"token-5"}, ""},
      {"#\n\n# c\n   \n" + kT1 + "\ntoken-5\t" + kT2 + "\n", {}, at + "6: duplicate caller \"token-5\""},
      {"alice\t" + kT1 + "\nalice\t" + kT2 + "\n", {}, at + "2: duplicate caller \"alice\""},
      {"alice\t" + kT1 + "\nbob\t" + kT1 + "\n", {}, at + "2: duplicate token digest"},
      {"alice\t" + kT1 + "\n" + kT1 + "\n", {}, at + "2: duplicate token digest"},
      // Length counts bytes.
      {"alice\t" + kT1.substr(1) + "\n", {}, at + "1: token for \"alice\" must be at least 32 bytes"},
      {"e\t" + kE16, {"e"}, ""},
      {"e\t" + kE16.substr(2) + "a", {}, at + "1: token for \"e\" must be at least 32 bytes"},
      // Characters.
      {"alice\t" + kT1 + "\tmore", {}, at + "1: token for \"alice\" must not contain whitespace or control characters"},
      {"alice\t" + kT1 + "\xc2\xa0" "b", {}, at + "1: token for \"alice\" must not contain whitespace or control characters"},
      {"alice\t" + kT1 + "\xe2\x80\x83" "b", {}, at + "1: token for \"alice\" must not contain whitespace or control characters"},
      {"alice\t" + kT1 + "\xc2\x9f", {}, at + "1: token for \"alice\" must not contain whitespace or control characters"},
      {"alice\t" + kT1 + "\x7f", {}, at + "1: token for \"alice\" must not contain whitespace or control characters"},
      {kT1 + " x", {}, at + "1: token for \"token-1\" must not contain whitespace or control characters"},
      // The caller label.
      {"\t" + kT1, {}, at + "1: caller label must be non-empty without control characters"},
      {" \t" + kT1, {}, at + "1: caller label must be non-empty without control characters"},
      {"a\x01" "b\t" + kT1, {}, at + "1: caller label must be non-empty without control characters"},
      {"a\xc2\x85" "b\t" + kT1, {}, at + "1: caller label must be non-empty without control characters"},
      // The checks run in order: label, length, characters, duplicates.
      {"a\x01\tshort", {}, at + "1: caller label must be non-empty without control characters"},
      {"alice\tsh rt", {}, at + "1: token for \"alice\" must be at least 32 bytes"},
      {"alice\t" + kT1 + "\nalice\t" + kT1 + " x", {}, at + "2: token for \"alice\" must not contain whitespace or control characters"},
      // Labels in messages are in quoted form.
      {"say \"hi\" \\o/\tshort", {}, at + "1: token for \"say \\\"hi\\\" \\\\o/\" must be at least 32 bytes"},
      {"a\xc2\xa0" "b\xcc\x81\tshort", {}, at + "1: token for \"a\\u{a0}b\\u{301}\" must be at least 32 bytes"},
      // Line ends: CR LF, several CRs, a last line without LF.
      {"alice\t" + kT1 + "\r\nbob\t" + kT2 + "\r\r\r\n", {"alice", "bob"}, ""},
      {"# a\r\n\r\nshort\n", {}, at + "3: token for \"token-3\" must be at least 32 bytes"},
  };
  for (const auto& c : cases) {
    const auto result = enrol_bearer_tokens("tokens.txt", c.text);
    // An empty expected list marks an error case. No valid case can expect zero callers, because a
    // file without enrolled tokens is itself an error.
    if (c.callers.empty()) {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error(), c.error);
    } else {
      // If enrolment fails, the failure message carries its error text.
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
      EXPECT_EQ(callers_of(*result), c.callers) << c.text;
    }
  }
}

// mkdtemp fills in the XXXXXX to create a fresh directory under the gtest temporary directory. The
// destructor removes that directory and everything written into it through a shell rm -rf.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = testing::TempDir() + "tolvarine-tokens-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Binary mode writes CR and invalid UTF-8 bytes unchanged. The stream is a temporary, so it is
  // flushed and closed before the path is returned.
  std::string file(const std::string& name, const std::string& contents) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadBearerTokens, ReadsTheFileOrSaysWhyItCannot) {
  TempDirectory dir;
  const auto good = load_bearer_tokens(dir.file("good", "alice\t" + kT1 + "\n"));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(callers_of(*good), std::vector<std::string>{"alice"});

  // The read errors end with the system's error text after the path.
  const std::string missing = dir.path() + "/missing";
  EXPECT_EQ(load_bearer_tokens(missing).error(),
            "cannot read bearer token file " + missing + ": No such file or directory");
  EXPECT_EQ(load_bearer_tokens(dir.path()).error(),
            "cannot read bearer token file " + dir.path() + ": Is a directory");
  const std::string bad = dir.file("bad", "alice\t" + kT1 + "\xff\n");
  EXPECT_EQ(load_bearer_tokens(bad).error(),
            "cannot read bearer token file " + bad + ": the file is not valid UTF-8 text");
  // An empty file reads without error and fails only at enrolment, so its message lacks the
  // "cannot read" prefix.
  const std::string empty = dir.file("empty", "");
  EXPECT_EQ(load_bearer_tokens(empty).error(),
            "bearer token file " + empty + " contains no enrolled tokens");
}

TEST(MatchBearerToken, OneWellFormedHeaderWithAnEnrolledTokenMatches) {
  // Carol's token has non-ASCII bytes, so no header value can carry it; the case below expects no
  // match for it.
  const std::string accented = "caf\xc3\xa9" + kT1;
  const auto tokens = enrol_bearer_tokens(
      "t", "alice\t" + kT1 + "\nbob\t" + kT2 + "\r\r\ncarol\t" + accented + "\n");
  ASSERT_TRUE(tokens.has_value()) << tokens.error();

  struct Case {
    OwnedHeaders headers;
    const char* caller;  // nullptr: no match
  };
  const std::string bearer_t1 = "Bearer " + kT1;
  // Header names and the scheme are matched without regard to case. Spaces or tabs separate the
  // scheme from the token and may surround the value. Two Authorization fields are refused even
  // when both are equal, and so is any extra, missing or embedded byte in the token.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{{"Authorization", bearer_t1}}, "alice"},
      {{{"authorization", "bearer  " + kT1 + "   "}}, "alice"},
      {{{"AUTHORIZATION", " \tBeArEr\t" + kT2 + "\t"}}, "bob"},
      {{{"x-other", "1"}, {"authorization", bearer_t1}, {"x-authorization", "no"}}, "alice"},
      {{{"authorization", bearer_t1}, {"authorization", bearer_t1}}, nullptr},
      {{{"authorization", bearer_t1}, {"Authorization", "Basic x"}}, nullptr},
      {{{"authorization", "Bearer"}}, nullptr},
      {{{"authorization", "Bearer   "}}, nullptr},
      {{{"authorization", "Basic " + kT1}}, nullptr},
      {{{"authorization", "Bearer" + kT1}}, nullptr},
      {{{"authorization", "Bearers " + kT1}}, nullptr},
      {{{"authorization", "Bear " + kT1}}, nullptr},
      {{{"authorization", "Bearer " + kT1.substr(0, 10) + " " + kT1.substr(10)}}, nullptr},
      {{{"authorization", "Bearer " + kT1 + "x"}}, nullptr},
      {{{"authorization", "Bearer " + kT1.substr(1)}}, nullptr},
      {{{"authorization", "Bearer " + kT1 + "\x01"}}, nullptr},
      {{{"authorization", "Bearer " + kT1 + "\n"}}, nullptr},
      // Enrolled, but a header value holds only visible ASCII.
      {{{"authorization", "Bearer " + accented}}, nullptr},
      {{{"authorization-x", bearer_t1}}, nullptr},
  };
  for (const auto& c : cases) {
    // The first header's value labels a failed case, or "(none)" when there are no headers.
    const std::string label = c.headers.empty() ? "(none)" : c.headers[0].second;
    const auto headers = views(c.headers);
    const auto matched = match_bearer_token(*tokens, headers);
    if (c.caller == nullptr) {
      EXPECT_FALSE(matched.has_value()) << label;
      // Whenever match_bearer_token finds no caller, require_bearer_token must give the 401 answer
      // with a "Bearer" challenge.
      const auto refusal = require_bearer_token(*tokens, headers);
      ASSERT_TRUE(refusal.has_value()) << label;
      EXPECT_EQ(*refusal, (PlainTextAnswer{401, "missing or unrecognized bearer token", "Bearer"}));
    } else {
      ASSERT_TRUE(matched.has_value()) << label;
      EXPECT_EQ(*matched, c.caller) << label;
      EXPECT_FALSE(require_bearer_token(*tokens, headers).has_value()) << label;
    }
  }
}

TEST(MatchBearerToken, TheFirstOfSeveralEqualDigestsWins) {
  // A loaded file never holds a digest twice; the selection is still exact.
  const auto loaded = enrol_bearer_tokens("t", "a\t" + kT2 + "\nb\t" + kT1 + "\n");
  ASSERT_TRUE(loaded.has_value());
  // Copying the second entry twice gives kT1's digest at positions 1 and 2. Renaming the callers
  // x, y and z shows that the match returns y, the first of the two in entry order.
  EnrolledToken other = loaded->entries[0];
  EnrolledToken same = loaded->entries[1];
  BearerTokens tokens;
  tokens.entries = {other, same, same};
  tokens.entries[0].caller = "x";
  tokens.entries[1].caller = "y";
  tokens.entries[2].caller = "z";
  const OwnedHeaders owned = {{"authorization", "Bearer " + kT1}};
  const auto headers = views(owned);
  EXPECT_EQ(match_bearer_token(tokens, headers), std::optional<std::string_view>("y"));
  // An empty token set matches no header.
  EXPECT_FALSE(match_bearer_token(BearerTokens{}, headers).has_value());
}

}  // namespace
}  // namespace tolvarine
