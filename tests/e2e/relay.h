// A TCP relay between a box and its partner for the end-to-end tests.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qbtest {

// A TCP relay that passes bytes both ways unchanged, except that the
// first occurrence of one text coming from the target is replaced.
class Relay {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // listens before the thread starts, so a caller can connect to port() as soon as the object
  // exists.
  Relay(int target, std::string from, std::string to) : target_(target), from_(std::move(from)), to_(std::move(to)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 4);
    thread_ = std::thread([this] { run(); });
  }
  // An idle thread sees stop_ after at most one 50 ms poll. Only after the join may pairs_ be
  // touched from here, as no lock guards it.
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (Pair& p : pairs_) ::close(p.a), ::close(p.b);
    ::close(lfd_);
  }
  int port() const { return port_; }

 private:
  struct Pair {
    int a, b;               // a: the caller, b: the target
    std::string held;       // from b, held back while it may begin the text
    bool replaced = false;
    // Set once either side has ended. The sockets are then shut down but stay open until the
    // destructor, so their numbers are not reused meanwhile.
    bool done = false;
  };
  static bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE that would end the test.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  void from_target(Pair& p, const char* data, size_t n) {
    if (p.replaced) {
      send_all(p.a, std::string(data, n));
      return;
    }
    p.held.append(data, n);
    size_t f = p.held.find(from_);
    if (f != std::string::npos) {
      p.held.replace(f, from_.size(), to_);
      p.replaced = true;
      send_all(p.a, p.held);
      p.held.clear();
      return;
    }
    // Keep a tail that may be the start of the text.
    size_t keep = 0;
    // With from_ "HELLO" and held "abcHEL", k = 4 fails and k = 3 fits: "abc" goes out and "HEL"
    // waits for the next read. The longest fit is tried first, since a shorter one could let the
    // start of the text slip out.
    for (size_t k = std::min(p.held.size(), from_.size() - 1); k > 0; k--)
      if (from_.compare(0, k, p.held, p.held.size() - k, k) == 0) {
        keep = k;
        break;
      }
    send_all(p.a, p.held.substr(0, p.held.size() - keep));
    p.held.erase(0, p.held.size() - keep);
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
      for (Pair& p : pairs_)
        if (!p.done) fds.push_back({p.a, POLLIN, 0}), fds.push_back({p.b, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int a = ::accept(lfd_, nullptr, nullptr);
        int b = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(uint16_t(target_));
        if (::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) pairs_.push_back(Pair{a, b, "", false, false});
        else ::close(a), ::close(b);
        // fds has no entries for the new pair, so poll again before walking pairs_.
        continue;
      }
      // i follows the order in which fds was filled: the listener at 0, then a and b of each pair
      // not done. The inner loop counts it up even for a side with nothing to read, which keeps
      // the two in step.
      size_t i = 1;
      for (Pair& p : pairs_) {
        if (p.done) continue;
        char buf[8192];
        for (int side = 0; side < 2; side++, i++) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(side ? p.b : p.a, buf, sizeof buf, 0);
          if (n <= 0) {
            p.done = true;
            ::shutdown(p.a, SHUT_RDWR);
            ::shutdown(p.b, SHUT_RDWR);
            continue;
          }
          if (side) from_target(p, buf, size_t(n));
          else send_all(p.b, std::string(buf, size_t(n)));
        }
      }
    }
  }
  int target_, port_ = 0, lfd_ = -1;
  std::string from_, to_;
  std::vector<Pair> pairs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qbtest
