// The syslog client: one datagram a message, "<PRI>TIMESTAMP quarbox[PID]: text".
#include "platform/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qb {

namespace {

int log_fd = -1;

const char* socket_path() {
  const char* p = std::getenv("QB_SYSLOG_SOCKET");
  return p && *p ? p : "/dev/log";
}

bool send_datagram(const char* data, size_t n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path());
  if (log_fd < 0) log_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (log_fd < 0) return false;
  return ::sendto(log_fd, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(n);
}

}  // namespace

void os_log(SyslogFacility facility, SyslogSeverity severity, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Nothing typed by the other side may start a new line in the log.
  for (char* p = text; *p; p++)
    if (static_cast<unsigned char>(*p) < ' ') *p = ' ';
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  char line[640];
  int n = std::snprintf(line, sizeof line, "<%d>%s quarbox[%ld]: %s", facility * 8 + severity, stamp,
                        static_cast<long>(::getpid()), text);
  if (n <= 0) return;
  if (!send_datagram(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1)) {
    // The log daemon may have restarted: once more with a new socket.
    if (log_fd >= 0) ::close(log_fd);
    log_fd = -1;
    send_datagram(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  }
}

}  // namespace qb
