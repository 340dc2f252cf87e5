// The real tolvarine-server writing to pipes whose reader left: the request
// log on standard output or on a FIFO, and standard error. Each such write
// fails, the failure is reported where it still can be, and the server goes
// on answering.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/raw_http.h"

namespace tolvarine::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kLogFailure = "tolvarine-server: cannot write the request log: Broken pipe\n";

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

  // One line, within a generous bound; what came when it passed.
  std::string read_line() {
    std::string line;
    pollfd ready{ends_[0], POLLIN, 0};
    char c = 0;
    while (line.size() < 1024 && ::poll(&ready, 1, 30'000) == 1 && ::read(ends_[0], &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

 private:
  void close_end(int end) {
    if (ends_[end] >= 0) ::close(ends_[end]);
    ends_[end] = -1;
  }
  int ends_[2];
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tolvarine-pipes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The server program with `args` after "--listen 127.0.0.1:0 --db
// `database`", its standard output and error on the given pipes; killed
// when this goes.
class ServerChild {
 public:
  ServerChild(const std::string& database, const std::vector<std::string>& args, Pipe& out, Pipe& err) {
    std::vector<std::string> all{TOLVARINE_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--db", database};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out.write_end(), STDOUT_FILENO);
      ::dup2(err.write_end(), STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    out.close_write();
    err.close_write();
    const std::string line = out.read_line();
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~ServerChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // 0 when the server never printed its listening line.
  std::uint16_t port() const { return port_; }
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A ping on a connection of its own, answered as ever.
void expect_ping_answered(std::uint16_t port) {
  RawConnection connection(port);
  connection.send(post_bytes("/mcp", port, kPing));
  const RawResponse answer = connection.read_response();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(ClosedPipes, ARequestLogWhoseReaderLeftIsReportedAndTheRequestsGoOn) {
  TempFolder folder;
  const std::string fifo = folder.file("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    const char* name;
    std::string log;
  } cases[] = {
      {"standard output, a pipe", "/dev/stdout"},
      {"a FIFO", fifo},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Opened before the server opens its end, which would wait for a reader.
    const int fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    Pipe out;
    Pipe err;
    ServerChild server(folder.file((std::string(each.name) + ".db").c_str()), {"--request-log", each.log}, out,
                       err);
    ASSERT_NE(server.port(), 0);
    out.close_read();
    ::close(fifo_reader);

    expect_ping_answered(server.port());
    EXPECT_EQ(err.read_line(), kLogFailure);
    expect_ping_answered(server.port());
    EXPECT_EQ(err.read_line(), kLogFailure);
    EXPECT_TRUE(server.running());
  }
}

TEST(ClosedPipes, StandardErrorWhoseReaderLeftLosesOnlyItsLines) {
  TempFolder folder;
  Pipe out;
  Pipe err;
  ServerChild server(folder.file("t.db"), {"--request-log", "/dev/stdout"}, out, err);
  ASSERT_NE(server.port(), 0);
  out.close_read();
  err.close_read();

  // Each request's log line fails, and so does the report of it.
  expect_ping_answered(server.port());
  expect_ping_answered(server.port());
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace tolvarine::testing
