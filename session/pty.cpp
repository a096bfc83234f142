/*
 * Bridges a session to a shell process on a pseudo-terminal by polling. Each round copies waiting
 * shell output to the session, passes typed characters to the shell, checks whether the child has
 * ended, then sleeps briefly. The child is reaped on every path out of the loop, and the master
 * descriptor stays open until then.
 */
#include "session/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "config/sessionio.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

namespace {
// Loss of connection is tested for link sessions alone; with another input device, or no current
// task, only the shutdown flag counts.
bool shutdown_requested_or_lost() {
  if (shutdown_flag) return true;
  if (!current || current->input_device != DEV_LINK) return false;
  LinkDevice* d = link_device(current->channel);
  return !d || !d->connected();
}
}  // namespace

int run_pty_shell(const char* command) {
  note_function("run_pty_shell");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    emit_trace(2, "oshell", "no pseudo-terminal");
    return -1;
  }
  // A null name becomes an empty string; the child's open then fails and the caller gets 127.
  const char* slave_name = ::ptsname(master);
  std::string slave = slave_name ? slave_name : "";
  const char* sh = std::getenv("SHELL");
  std::string shell = sh && *sh ? sh : "/bin/sh";
  std::string cmd = command ? command : "";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    emit_trace(2, "oshell", "fork failed");
    return -1;
  }
  if (pid == 0) {
    ::setsid();
    // The child now leads a new session without a controlling terminal, which TIOCSCTTY needs to
    // succeed.
    int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0) ::_exit(127);
    ::ioctl(fd, TIOCSCTTY, 0);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // If the slave landed on 0, 1 or 2, closing it would take away a standard stream.
    if (fd > 2) ::close(fd);
    ::close(master);
    // A blocked signal mask and an ignored SIGPIPE would survive exec, so both are reset for the
    // shell.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (cmd.empty()) ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
    else ::execl(shell.c_str(), shell.c_str(), "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int64_t deadline = utcnow() + PTY_TIME_LIMIT_S;
  int status = 0;
  bool exited = false;
  char buf[256];
  for (;;) {
    bool moved = false;
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; i++)
        if (buf[i] != '\r') put_char(static_cast<unsigned char>(buf[i]));
      moved = true;
    }
    if (moved) flush_output();
    // Tested after the read loop, so output written just before the exit still reaches the
    // session.
    if (exited) break;
    // What the sysop typed goes to the shell.
    if (current && current->input_device != DEV_NONE && current->input_device != DEV_FILE) {
      while (input_waiting()) {
        int c = get_char();
        if (c < 0) break;
        char ch = static_cast<char>(c == '\r' ? '\n' : c);
        if (::write(master, &ch, 1) < 0) break;
      }
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;   // one more round drains what is left
      continue;
    }
    if (w < 0 || utcnow() >= deadline || shutdown_requested_or_lost()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    sleep_ms(55);
  }
  ::close(master);
  // An exit code of 3 returns 3, while a shell ended by a signal, including the SIGKILL above,
  // returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qb
