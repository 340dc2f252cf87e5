// The real tolvarine-server as a child process of a benchmark: started from
// the build folder the benchmark sits in, on 127.0.0.1 port 0 with the given
// database and any further options, ready once it printed its listening line, and stopped when this
// object goes (or, through the parent-death signal, when the benchmark dies
// without unwinding).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plain_inserts.h"

namespace bench {

// The server program beside this benchmark's folder: build/bench/x ->
// build/server/tolvarine-server.
inline std::string server_program() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "server" / "tolvarine-server").string();
}

class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::string& database,
                const std::vector<std::string>& options = {}) {
    // Built before the fork: the child only calls what is safe after it.
    std::vector<std::string> words{program, "--listen", "127.0.0.1:0", "--db", database};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) die("server process", "cannot make a pipe");
    pid_ = fork();
    if (pid_ < 0) die("server process", "cannot fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    port_ = read_port(out[0]);
    close(out[0]);
  }
  ~ServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  // From "listening on http://127.0.0.1:{port}/mcp".
  std::string read_port(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 256 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string prefix = "listening on http://127.0.0.1:";
    const auto end = line.rfind("/mcp");
    if (line.rfind(prefix, 0) != 0 || end == std::string::npos) die("server process", "no listening line: " + line);
    return line.substr(prefix.size(), end - prefix.size());
  }

  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace bench
