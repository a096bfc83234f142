// Non-blocking TCP sockets for the network link.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qb {

namespace {

// Five digits at most keep the later atoi from overflowing: the largest value is 99999, which the
// port range check then refuses.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The status flags are read first so that O_NONBLOCK is added to them; when they cannot be read
// they stay as they are.
void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// An IPv6 address gets no brackets, so ::1 with port 8080 becomes "::1:8080". Only the last colon
// divides address and port, and host_port_text splits there.
std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Fills a socket address from a numeric IPv4 or IPv6 text; 0 when it is none.
socklen_t numeric_address(const std::string& address, int port, sockaddr_storage* ss) {
  *ss = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  // inet_pton takes numeric text only and never asks a resolver. The length returned after a match
  // doubles as the sign of success.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *v6;
  }
  return 0;
}

}  // namespace

// The results are written only after every check has passed, so a refused text leaves the caller's
// values alone. The address itself is not checked here; tcp_listen refuses one that is not
// numeric.
bool parse_listen_address(const std::string& text, std::string* address, int* port) {
  std::string host = "127.0.0.1", p = text;
  // Searching from the end keeps the colons of an IPv6 address together: "[::1]:8080" gives "::1"
  // and 8080.
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // ":8080" and "[]:8080" are refused; the default address applies only when there is no colon.
    if (host.empty()) return false;
  }
  if (!all_digits(p)) return false;
  int n = std::atoi(p.c_str());
  if (n < 1 || n > 65535) return false;
  *address = host;
  *port = n;
  return true;
}

std::string host_port_text(const std::string& peer) {
  size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return peer;
  return peer.substr(0, colon) + " port " + peer.substr(colon + 1);
}

int tcp_listen(const std::string& address, int port) {
  sockaddr_storage ss;
  socklen_t len = numeric_address(address, port, &ss);
  // A host name ends here with EINVAL; it has to go through resolve_host first.
  if (!len) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    // close may change errno, so the reason for the failure is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  set_nonblocking(fd);
  return fd;
}

// After tcp_listen with port 0 this tells which port the system picked.
int tcp_local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

int tcp_accept(int listen_fd, std::string* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (fd < 0) return -1;
  // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set on
  // each one.
  set_nonblocking(fd);
  // Without TCP_NODELAY short writes could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (peer) *peer = address_text(ss);
  return fd;
}

// The size must not be 0: recv would then return 0, which reads as a closed connection.
long tcp_read(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return -2;
  }
}

// Fewer bytes than asked may be taken, and the caller has to keep the rest. Here 0 means that the
// socket is full for now, not that the peer closed as in tcp_read.
long tcp_write(int fd, const void* data, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL a write to a closed connection raises SIGPIPE, which ends the process
    // by default; this way it is an error and gives -2.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -2;
  }
}

int tcp_connect_start(const std::string& address, int port) {
  sockaddr_storage ss;
  socklen_t len = numeric_address(address, port, &ss);
  if (!len) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // This must come before connect, which would otherwise wait for the handshake.
  set_nonblocking(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int tcp_connect_finish(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the reason is handed on in errno at once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -2;
  if (err == EINPROGRESS || err == EALREADY) return -1;
  if (err) {
    errno = err;
    return -2;
  }
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  // SO_ERROR is also 0 while the handshake is still running. Only a connected socket has a peer
  // name, so ENOTCONN means still under way.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return errno == ENOTCONN ? -1 : -2;
  return 0;
}

bool resolve_host(const std::string& host, std::string* numeric) {
  sockaddr_storage ss;
  // Port 1 is only a filler, since just the address is tested; numeric text is returned unchanged
  // without the resolver.
  if (numeric_address(host, 1, &ss)) {
    *numeric = host;
    return true;
  }
  addrinfo hints{};
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  char text[INET6_ADDRSTRLEN] = "";
  bool ok = false;
  // The first IPv4 or IPv6 address that converts wins, in the resolver's order.
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      ok = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      ok = ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
  }
  ::freeaddrinfo(res);
  if (ok) *numeric = text;
  return ok;
}

// A negative descriptor is ignored, so the -1 of a failed open may be passed in.
void tcp_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace qb
