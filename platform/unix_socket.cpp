// Local stream sockets and the console client that uses one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/socket.h"

namespace qb {

namespace {

// Opens local stream sockets named by a path and runs a console session over one of them.
// Listening and connecting share the address building, and the listening side first connects to
// its own path to tell a live owner from a leftover socket file. The console loop polls the
// connection and standard input together, strips telnet commands out of what arrives, answers
// option requests and passes typed bytes on unchanged.
bool make_address(const std::string& path, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  // The array must also hold the closing NUL, so a path exactly as long as sun_path is refused
  // too. errno is set by hand because no system call has failed here, yet the callers report it.
  if (path.empty() || path.size() >= sizeof a->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, which keeps the loop from spinning without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int unix_connect(const std::string& path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may change errno, so the reason of the failed connect is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int unix_listen(const std::string& path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // lstat does not follow links, so a symbolic link is judged as itself. What is not a socket
    // stays in place.
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    // An answer means another process listens here. Otherwise the file is taken as a leftover and
    // removed, since bind fails while the name exists.
    int probe = unix_connect(path);
    if (probe >= 0) {
      ::close(probe);
      errno = EADDRINUSE;
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Created closed to everybody but the box's own account.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

long unix_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

int console_client(const std::string& path) {
  int fd = unix_connect(path);
  if (fd < 0) {
    std::fprintf(stderr, "quarbox: no box answers on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  constexpr unsigned char IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
  constexpr unsigned char OPT_ECHO = 1;
  bool tty = ::isatty(0);
  termios saved{};
  if (tty) ::tcgetattr(0, &saved);
  // Both settings start from the saved ones, so switching echo on brings back the user's own
  // flags.
  auto set_echo = [&](bool on) {
    if (!tty) return;
    termios t = saved;
    if (!on) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &t);
  };
  // The state outlives each read, because a command may be split: 255 can end one read and 251, 1
  // start the next.
  enum { DATA, GOT_IAC, GOT_VERB, IN_SB, SB_IAC } st = DATA;
  unsigned char verb = 0;
  bool input_open = true;
  int rc = 0;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    // After the end of the input (a script), the box's answers are awaited
    // until it ends the session or stays silent for a while.
    int n = ::poll(p, input_open ? 2 : 1, input_open ? -1 : 10000);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    // Only possible after the end of the input, when poll waits 10 seconds instead of without
    // limit.
    if (n == 0) break;
    if (p[0].revents) {
      unsigned char buf[4096], out[4096], answer[64];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) break;   // the box ended the session
      // Each byte read yields at most one byte of output, so out cannot overflow.
      size_t o = 0, a = 0;
      for (ssize_t i = 0; i < got; i++) {
        unsigned char b = buf[i];
        switch (st) {
          case DATA:
            if (b == IAC) st = GOT_IAC;
            else if (b != '\r') out[o++] = b;   // the box ends lines with CR LF
            break;
          case GOT_IAC:
            if (b == IAC) { out[o++] = b; st = DATA; }
            else if (b >= WILL && b <= DONT) { verb = b; st = GOT_VERB; }
            else if (b == SB) st = IN_SB;
            else st = DATA;
            break;
          case GOT_VERB:
            if (b == OPT_ECHO && (verb == WILL || verb == WONT)) {
              set_echo(verb == WONT);   // the box echoes: nothing is shown here
              if (verb == WILL && a + 3 <= sizeof answer) {
                answer[a++] = IAC; answer[a++] = DO; answer[a++] = OPT_ECHO;
              }
            } else if ((verb == WILL || verb == DO) && a + 3 <= sizeof answer) {
              // Other options are refused, WILL with DONT and DO with WONT. WONT and DONT get no
              // answer.
              answer[a++] = IAC;
              answer[a++] = verb == WILL ? DONT : WONT;
              answer[a++] = b;
            }
            st = DATA;
            break;
          case IN_SB:
            if (b == IAC) st = SB_IAC;
            break;
          case SB_IAC:
            st = b == SE ? DATA : IN_SB;
            break;
        }
      }
      if (o && !write_all(1, out, o)) break;
      if (a && !write_all(fd, answer, a)) break;
    }
    if (input_open && (p[1].revents & (POLLIN | POLLHUP))) {
      char buf[1024];
      ssize_t got = ::read(0, buf, sizeof buf);
      if (got <= 0) {
        // At end of file descriptor 0 would report ready at once every time, so it leaves the poll
        // set.
        input_open = false;
        continue;
      }
      if (!write_all(fd, buf, static_cast<size_t>(got))) break;
    }
  }
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  ::close(fd);
  return rc;
}

}  // namespace qb
