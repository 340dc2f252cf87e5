/*
 * Loads the enrolled bearer tokens and checks the token each request presents. load_bearer_tokens
 * reads the file into a WipedBuffer and refuses text that is not UTF-8. It hands the text to
 * enrol_bearer_tokens, which checks each line and keeps only the caller label and the SHA-256
 * digest; the buffer is wiped when loading returns. match_bearer_token takes the single
 * Authorization header apart, hashes the presented token and scans every digest with a branch-free
 * selection. require_bearer_token turns a miss into a 401 answer.
 */
#include "http/bearer_tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include "api/panic.h"
#include "api/quoted_form.h"
#include "api/unicode_text.h"

namespace tolvarine {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes) {
  Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // A failed call or a wrong length ends the process through panic instead of returning a digest
    // that was never filled.
    panic("SHA-256 digest failed");
  }
  return digest;
}

// A growable byte buffer that wipes every block it held, so no copy of the
// token file outlives loading.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { release(); }

  // Never shrinks. The old block is copied, then cleansed over its whole capacity and freed, so
  // each block left behind is wiped too.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    char* larger = new char[capacity];
    if (size_ > 0) std::memcpy(larger, data_, size_);
    release();
    data_ = larger;
    capacity_ = capacity;
  }
  // Writers fill at most spare() bytes starting at end() and then report them with grow(); view()
  // covers only the bytes reported.
  char* end() { return data_ + size_; }
  std::size_t spare() const { return capacity_ - size_; }
  void grow(std::size_t count) { size_ += count; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void release() {
    if (data_ == nullptr) return;
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
    data_ = nullptr;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file; empty string on success, else the reason.
std::string read_whole_file(const std::string& path, WipedBuffer& buffer) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::system_category().message(errno);
  struct stat status {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &status) == 0 && status.st_size > 0) {
    expected = static_cast<std::size_t>(status.st_size);
  }
  // One byte beyond the reported size lets the final read, which returns 0 at end of file, run
  // without growing the buffer. When fstat fails or reports 0, capacity goes 1, 4, 10, ... as the
  // buffer fills.
  buffer.reserve(expected + 1);
  while (true) {
    if (buffer.spare() == 0) buffer.reserve(2 * (buffer.view().size() + 1));
    const ssize_t count = ::read(fd.get(), buffer.end(), buffer.spare());
    // A read of 0 bytes is end of file and the only success; EINTR retries, and any other error
    // returns its system text.
    if (count == 0) return {};
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::system_category().message(errno);
    }
    buffer.grow(static_cast<std::size_t>(count));
  }
}

bool token_character_allowed(UChar32 c) {
  // Above 0x20 rules out space and the C0 controls; DEL, the C1 range and any other Unicode
  // White_Space character are refused too.
  return c > 0x20 && !(c >= 0x7F && c <= 0x9F) && !is_white_space(static_cast<char32_t>(c));
}

template <class Test>
bool every_character(std::string_view text, Test test) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative code point for an ill-formed sequence, which fails the whole text.
    if (c < 0 || !test(c)) return false;
  }
  return true;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Trims only ASCII space and tab, the blanks HTTP allows around header parts, unlike the Unicode
// trimming applied to the file.
std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Expected<BearerTokens, std::string> enrol_bearer_tokens(std::string_view path,
                                                        std::string_view text) {
  const std::string where = "bearer token file " + std::string(path) + ":";
  BearerTokens tokens;
  std::set<std::string> callers;
  std::set<Digest> digests;
  // Counts every line, blank and comment lines included, so a bare token on the third line after a
  // comment and a blank line is labelled "token-3".
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view content = trim_white_space(line);
    if (content.empty() || content.front() == '#') continue;

    std::string caller;
    std::string_view token;
    // The tab is searched for in the untrimmed line, so only the first tab splits. A line whose
    // first tab comes before any label gets an empty label and fails below, and a later tab left
    // inside the token fails the character check.
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      caller = std::string(trim_white_space(line.substr(0, tab)));
      token = trim_white_space(line.substr(tab + 1));
    } else {
      caller = "token-" + std::to_string(line_number);
      token = content;
    }
    const std::string at = where + std::to_string(line_number) + ": ";

    if (caller.empty() ||
        !every_character(caller, [](UChar32 c) { return !is_control_character(static_cast<char32_t>(c)); })) {
      return Unexpected(at + "caller label must be non-empty without control characters");
    }
    // Length is counted in bytes after trimming, not in characters.
    if (token.size() < kMinBearerTokenBytes) {
      return Unexpected(at + "token for " + quoted_form(caller) + " must be at least " +
                        std::to_string(kMinBearerTokenBytes) + " bytes");
    }
    if (!every_character(token, token_character_allowed)) {
      return Unexpected(at + "token for " + quoted_form(caller) +
                        " must not contain whitespace or control characters");
    }
    if (callers.contains(caller)) {
      return Unexpected(at + "duplicate caller " + quoted_form(caller));
    }
    Digest digest = sha256(token);
    // The same token under two labels is caught by its digest, and the message shows no token
    // text.
    if (!digests.insert(digest).second) {
      return Unexpected(at + "duplicate token digest");
    }
    callers.insert(caller);
    tokens.entries.push_back(EnrolledToken{std::move(caller), digest});
  }
  if (tokens.entries.empty()) {
    return Unexpected("bearer token file " + std::string(path) + " contains no enrolled tokens");
  }
  return tokens;
}

Expected<BearerTokens, std::string> load_bearer_tokens(const std::string& path) {
  WipedBuffer buffer;
  std::string reason = read_whole_file(path, buffer);
  if (reason.empty() && !is_valid_utf8(buffer.view())) reason = "the file is not valid UTF-8 text";
  if (!reason.empty()) {
    return Unexpected("cannot read bearer token file " + path + ": " + reason);
  }
  return enrol_bearer_tokens(path, buffer.view());
}

std::optional<std::string_view> match_bearer_token(const BearerTokens& tokens,
                                                   HeaderList headers) {
  std::optional<std::string_view> value;
  for (const HeaderField& field : headers) {
    if (!header_name_is(field.name, "authorization")) continue;
    // Two or more Authorization headers count as no token, whatever they hold.
    if (value) return std::nullopt;
    value = field.value;
  }
  if (!value || !is_usable_header_value(*value)) return std::nullopt;

  const std::string_view credentials = trim_spaces_and_tabs(*value);
  // Scheme and token split at the first blank. The scheme compares without ASCII case, so "bearer"
  // and "BEARER" both pass, and a token with an inner blank is refused.
  const auto gap = credentials.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = credentials.substr(0, gap);
  if (!header_name_is(scheme, "bearer")) return std::nullopt;
  const std::string_view token = trim_spaces_and_tabs(credentials.substr(gap + 1));
  if (token.empty() || token.find_first_of(" \t") != std::string_view::npos) return std::nullopt;

  // Every entry and every byte is compared, and the first match is chosen
  // without a branch, so the time taken tells nothing about the tokens.
  const Digest presented = sha256(token);
  std::size_t chosen = 0;
  std::size_t found = 0;  // all ones once a match was seen
  constexpr int kTopBit = std::numeric_limits<std::size_t>::digits - 1;
  for (std::size_t i = 0; i < tokens.entries.size(); ++i) {
    const int difference =
        CRYPTO_memcmp(presented.data(), tokens.entries[i].digest.data(), presented.size());
    // 0 when equal, a small positive number otherwise; turned into a mask of
    // all ones when equal, else zero.
    const auto d = static_cast<std::size_t>(static_cast<unsigned>(difference));
    // For d = 0, d - 1 is all ones, its top bit shifted down is 1, and 0 - 1 gives all ones. For d
    // = 3, d - 1 = 2 has a zero top bit, so equal is 0.
    const std::size_t equal = std::size_t{0} - ((d - 1) >> kTopBit);
    // take is all ones only at the first matching entry, since found stays all ones afterwards;
    // chosen becomes i through masking alone.
    const std::size_t take = equal & ~found;
    chosen = (chosen & ~take) | (i & take);
    found |= equal;
  }
  if (found == 0) return std::nullopt;
  return std::string_view(tokens.entries[chosen].caller);
}

std::optional<PlainTextAnswer> require_bearer_token(const BearerTokens& tokens,
                                                    HeaderList headers) {
  if (match_bearer_token(tokens, headers)) return std::nullopt;
  // The same answer whether the header was missing, malformed or unmatched.
  return PlainTextAnswer{401, "missing or unrecognized bearer token", "Bearer"};
}

}  // namespace tolvarine
