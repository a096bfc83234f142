// Starts the real quarbox binary in a temporary home directory and talks to
// it: its output, its files, signals, and TCP connections.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qbtest {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; returns what it printed.
inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/qbe2e.XXXXXX";
  return mkdtemp(tmpl);
}

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

class BoxProcess {
 public:
  explicit BoxProcess(std::string home = make_temp_dir()) : home_(std::move(home)) {
    static int serial = 0;
    out_name_ = "/.stdout" + std::to_string(++serial);
  }
  ~BoxProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!keep_) {
      std::string cmd = "rm -rf '" + home_ + "'";
      if (system(cmd.c_str())) {
      }
    }
  }
  const std::string& home() const { return home_; }
  std::string out_path() const { return home_ + out_name_; }

  // Starts quarbox with the given arguments (plus --home).
  bool start(std::vector<std::string> args, bool with_home = true) {
    std::vector<std::string> all = {QB_BINARY};
    if (with_home) {
      all.push_back("--home");
      all.push_back(home_);
    }
    for (auto& a : args) all.push_back(a);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, QB_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  // Runs to completion; returns the exit code (or -1 on a signal).
  int run(std::vector<std::string> args, bool with_home = true, int timeout_s = 30) {
    if (!start(std::move(args), with_home)) return -2;
    return wait_exit(timeout_s);
  }

  int wait_exit(int timeout_s = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t w = waitpid(pid_, &status, WNOHANG);
      if (w == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -3;   // still running
  }

  void signal(int sig) { if (pid_ > 0) kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Lowers (or lifts, RLIM_INFINITY) the file-size limit of the running box
  // from outside. Start the box with SIGXFSZ ignored, so that a write past the
  // limit fails instead of ending the process.
  bool limit_file_size(rlim_t bytes) const {
    struct rlimit r {};
    if (::prlimit(pid_, RLIMIT_FSIZE, nullptr, &r) != 0) return false;
    r.rlim_cur = bytes;
    return ::prlimit(pid_, RLIMIT_FSIZE, &r, nullptr) == 0;
  }
  std::string output() const { return slurp(out_path()); }
  std::string file(const std::string& rel) const { return slurp(home_ + "/" + rel); }
  bool exists(const std::string& rel) const { return access((home_ + "/" + rel).c_str(), F_OK) == 0; }

  // Waits until the home file contains text.
  bool wait_for_file_text(const std::string& rel, const std::string& text, int timeout_s = 20) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      if (file(rel).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void keep_home() { keep_ = true; }

 private:
  std::string home_;
  std::string out_name_;
  pid_t pid_ = -1;
  bool keep_ = false;
};

}  // namespace qbtest
