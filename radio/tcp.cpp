// The TCP/telnet backend: a listener whose accepted connections become
// incoming links of the box's first call. Telnet option negotiation is
// stripped and answered, 0xFF is undoubled on input and doubled on output,
// CR LF, CR NUL, CR and a lone LF end a line from the client (the box sees a
// CR), and the box's CR goes out as CR LF. While a file transfer runs the
// link is transparent: BINARY is offered both ways and only 0xFF is doubled
// and undoubled.
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "core/kernel.h"
#include "core/trace.h"
#include "platform/socket.h"
#include "platform/syslog.h"
#include "radio/driver.h"
#include "radio/tcppart.h"

namespace qb {

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;
enum OptState : uint8_t { O_NO = 0, O_YES = 1, O_WANTYES = 2, O_WANTNO = 3 };

constexpr size_t OUT_BOUND = 16384;    // send credit while less is waiting
constexpr size_t EARLY_SEND = 8192;    // queued bytes go out without a push
constexpr size_t IN_BOUND = 65536;     // stop reading while this much waits
constexpr int CLOSE_GRACE_S = 10;      // output of a closing link may take this long
constexpr int LINGER_S = 5;            // then the peer has this long to close its side
const char* const REFUSAL = "Too many connections, please try again later.\r\n";

enum TelnetState : uint8_t { T_DATA, T_IAC, T_OPT, T_SB, T_SB_IAC };

struct TcpConn {
  int fd = -1;
  std::string peer, host;
  std::string local;
  int state = LS_SETUP;          // LS_SETUP until the box accepts it
  bool offered = false;          // handed to the box as incoming
  bool closing = false;          // the box disconnected: flush, then close
  bool wr_shut = false;          // our side is shut; waiting for the peer to close
  bool forgotten = false;        // the box no longer knows the handle
  uint32_t close_deadline = 0;   // tick
  std::deque<std::string> in;
  size_t in_bytes = 0;
  std::string out;
  TelnetState ts = T_DATA;
  uint8_t cmd = 0;
  bool cr_seen = false;
  bool echo_off = false;
  bool raw = false;              // transparent for a file transfer
  bool telnet = false;           // the peer has sent telnet commands
  bool connecting = false;       // an outgoing connect under way
  uint8_t us[256] = {};
  uint8_t him[256] = {};
};

class TcpDriver : public LinkDriver {
 public:
  TcpDriver(int fd, std::string address, int port, TcpLimits limits)
      : listen_fd_(fd), address_(std::move(address)), port_(port), limits_(limits) {}
  ~TcpDriver() override { close_all(); }

  const char* name() const override { return console_ ? "console" : "tcp"; }
  std::string version() const override {
    return console_ ? "console " + address_ : "tcp " + address_ + ":" + std::to_string(port_);
  }
  int port() const { return port_; }
  bool console() const { return console_; }
  // The listener is the box's console socket: its connections are console
  // sessions, open only to the box's own account.
  void set_console() { console_ = true; }

  void start() {
    watch_fd(listen_fd_, POLLIN, [this](short) { accept_all(); });
  }

  int incoming(int index, const char* mycall) override {
    service();
    if (index != 0) return 0;
    for (auto& [h, c] : conns_)
      if (c.state == LS_SETUP && !c.offered && c.fd >= 0) {
        c.offered = true;
        c.local = mycall ? mycall : "";
        return h;
      }
    return 0;
  }
  void accept(int h) override {
    if (TcpConn* c = live(h))
      if (c->state == LS_SETUP) c->state = LS_CONNECTED;
  }
  void refuse(int h) override {
    if (TcpConn* c = get(h)) {
      if (c->fd >= 0) {
        c->out += REFUSAL;
        start_close(h, *c);
      }
      forget(h);
    }
  }
  bool info(int h, ConnectionInfo* out) override {
    TcpConn* c = live(h);
    if (!c) return false;
    *out = ConnectionInfo{};
    out->local = c->local;
    if (console_) {
      out->uplink = "Console";
      out->console = true;
      return true;
    }
    out->uplink = "TCP/IP";
    out->peer_address = c->peer;
    out->network = true;
    return true;
  }
  int state(int h) override {
    TcpConn* c = live(h);
    if (!c) return LS_NOLINK;
    if (c->closing) return c->fd >= 0 && !c->wr_shut ? LS_SETUP : LS_NOLINK;
    return c->state;
  }
  bool next_frame(int h, std::string* data) override {
    TcpConn* c = live(h);
    if (!c || c->in.empty()) return false;
    *data = std::move(c->in.front());
    c->in.pop_front();
    c->in_bytes -= data->size();
    if (c->in_bytes < IN_BOUND / 2) rewatch(h, *c);
    return true;
  }
  int credit(int h, int) override {
    TcpConn* c = live(h);
    if (!c || c->state != LS_CONNECTED || c->closing) return 0;
    if (c->out.size() >= OUT_BOUND) send_now(h, *c);
    return c->out.size() < OUT_BOUND ? 1 : 0;
  }
  int queue(int h, const uint8_t* data, int length) override {
    TcpConn* c = live(h);
    if (!c || c->state != LS_CONNECTED || c->closing || length <= 0) return 0;
    // Runs of plain bytes are appended whole; IAC is doubled, CR goes out
    // as CR LF (except on a transparent link).
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + length;
    while (p < end) {
      const char* q = p;
      while (q < end && static_cast<uint8_t>(*q) != IAC && (*q != '\r' || c->raw)) ++q;
      c->out.append(p, static_cast<size_t>(q - p));
      if (q == end) break;
      if (static_cast<uint8_t>(*q) == IAC)
        c->out.append(2, static_cast<char>(IAC));
      else
        c->out += "\r\n";
      p = q + 1;
    }
    if (c->out.size() >= EARLY_SEND) send_now(h, *c);
    return length;
  }
  void push(int h) override {
    if (TcpConn* c = live(h)) send_now(h, *c);
  }
  void disconnect(int h) override {
    if (TcpConn* c = live(h)) {
      if (c->fd >= 0 && !c->closing) start_close(h, *c);
    }
  }
  void release(int h) override {
    if (TcpConn* c = get(h)) {
      if (c->fd >= 0 && !c->closing) start_close(h, *c);
      forget(h);
    }
  }
  void set_echo(int h, bool on) override {
    TcpConn* c = live(h);
    if (!c || c->fd < 0) return;
    c->echo_off = !on;
    uint8_t& s = c->us[OPT_ECHO];
    if (!on && s == O_NO) {
      s = O_WANTYES;
      send_option(*c, WILL, OPT_ECHO);
    } else if (on && (s == O_YES || s == O_WANTYES)) {
      s = O_WANTNO;
      send_option(*c, WONT, OPT_ECHO);
    }
    send_now(h, *c);
  }
  void set_transparent(int h, int on) override {
    TcpConn* c = live(h);
    if (!c || c->fd < 0 || c->raw == (on != 0)) return;
    c->raw = on != 0;
    c->cr_seen = false;
    // A box forwarding mail gets no option talk: both sides double 0xFF
    // anyway, a box that speaks no telnet takes the options for data, and
    // LinFBB answers DO BINARY with a reply that lacks its option byte (the
    // first byte of its next line is then lost).
    if (on == 2) return;
    uint8_t& us = c->us[OPT_BINARY];
    uint8_t& him = c->him[OPT_BINARY];
    if (on) {
      if (us == O_NO) { us = O_WANTYES; send_option(*c, WILL, OPT_BINARY); }
      if (him == O_NO) { him = O_WANTYES; send_option(*c, DO, OPT_BINARY); }
    } else {
      if (us == O_YES || us == O_WANTYES) { us = O_WANTNO; send_option(*c, WONT, OPT_BINARY); }
      if (him == O_YES || him == O_WANTYES) { him = O_WANTNO; send_option(*c, DONT, OPT_BINARY); }
    }
    send_now(h, *c);
  }
  // Outgoing: a first hop listed in the TCP partner file is reached over
  // TCP; the connection then works as an accepted one.
  int connect(const char* own, const char* target) override {
    if (console_) return 0;
    TcpPartner p;
    if (!tcppart_find(target, &p)) return 0;
    std::string address;
    if (!resolve_host(p.host, &address)) {
      emit_trace(1, "tcp", "%s: host %s not found", p.call.c_str(), p.host.c_str());
      return 0;
    }
    int fd = tcp_connect_start(address, p.port);
    if (fd < 0) {
      emit_trace(1, "tcp", "%s: connect %s:%d failed", p.call.c_str(), address.c_str(), p.port);
      return 0;
    }
    int h = new_handle();
    if (!h) {
      tcp_close(fd);
      return 0;
    }
    TcpConn& c = conns_[h];
    c.fd = fd;
    c.peer = address + ":" + std::to_string(p.port);
    c.host = address;
    c.local = own ? own : "";
    c.offered = true;
    c.connecting = true;
    watch_fd(fd, POLLOUT, [this, h](short revents) { on_ready(h, revents); });
    emit_trace(0, "tcp", "connecting %s (%s)", p.call.c_str(), c.peer.c_str());
    return h;
  }

  void close_all() override {
    if (listen_fd_ >= 0) {
      unwatch_fd(listen_fd_);
      tcp_close(listen_fd_);
      listen_fd_ = -1;
      if (console_) ::unlink(address_.c_str());
    }
    for (auto& [h, c] : conns_) {
      if (c.fd >= 0) {
        send_now(h, c);
        unwatch_fd(c.fd);
        tcp_close(c.fd);
        c.fd = -1;
      }
      c.state = LS_NOLINK;
    }
  }

 private:
  int listen_fd_;
  std::string address_;
  int port_;
  TcpLimits limits_;
  bool console_ = false;
  std::map<int, TcpConn> conns_;
  int next_handle_ = 1;
  uint32_t last_service_ = 0;

  TcpConn* get(int h) {
    auto it = conns_.find(h);
    return it == conns_.end() ? nullptr : &it->second;
  }
  TcpConn* live(int h) {
    TcpConn* c = get(h);
    return c && !c->forgotten ? c : nullptr;
  }

  int new_handle() {
    for (int tries = 0; tries < 4095; ++tries) {
      int h = next_handle_;
      next_handle_ = next_handle_ % 4095 + 1;
      if (!conns_.count(h)) return h;
    }
    return 0;
  }

  // The box forgets a handle; the record goes once its socket is closed.
  void forget(int h) {
    TcpConn* c = get(h);
    if (!c) return;
    c->forgotten = true;
    if (c->fd < 0) conns_.erase(h);
  }

  void lost(int h, TcpConn& c) {
    if (c.fd >= 0) {
      unwatch_fd(c.fd);
      tcp_close(c.fd);
      c.fd = -1;
    }
    c.state = LS_NOLINK;
    c.out.clear();
    if (c.forgotten) {
      conns_.erase(h);
      return;
    }
    link_event(this, h);
  }

  // The end of an orderly close is the same as a lost connection.
  void final_close(int h, TcpConn& c) { lost(h, c); }

  void start_close(int h, TcpConn& c) {
    // What the peer sent until now still gets its negotiation answers.
    read_some(h, c);
    TcpConn* again = get(h);
    if (!again || again->fd < 0) return;
    c.closing = true;
    c.close_deadline = tick_count() + CLOSE_GRACE_S * 182 / 10;
    send_now(h, c);
  }

  void rewatch(int h, TcpConn& c) {
    if (c.fd < 0) return;
    short ev = 0;
    if (!c.closing && c.in_bytes < IN_BOUND) ev |= POLLIN;
    if (!c.out.empty()) ev |= POLLOUT;
    if (c.closing) ev |= POLLIN;   // to notice the peer's close (input is dropped)
    watch_fd(c.fd, ev, [this, h](short revents) { on_ready(h, revents); });
  }

  void send_option(TcpConn& c, uint8_t verb, uint8_t opt) {
    c.out += static_cast<char>(IAC);
    c.out += static_cast<char>(verb);
    c.out += static_cast<char>(opt);
  }

  // Writes what the socket takes; a closing link is closed once empty.
  void send_now(int h, TcpConn& c) {
    if (c.fd < 0) return;
    bool was_full = c.out.size() >= OUT_BOUND;
    while (!c.out.empty()) {
      long n = tcp_write(c.fd, c.out.data(), c.out.size());
      if (n == -2) {
        lost(h, c);
        return;
      }
      if (n == 0) break;
      c.out.erase(0, static_cast<size_t>(n));
    }
    if (c.closing && c.out.empty()) {
      // Our side ends here; the socket stays until the peer closes its side
      // (so that input still under way cannot reset what was sent).
      if (!c.wr_shut) {
        ::shutdown(c.fd, SHUT_WR);
        c.wr_shut = true;
        c.close_deadline = tick_count() + LINGER_S * 182 / 10;
        rewatch(h, c);
        if (!c.forgotten) link_event(this, h);
      }
      return;
    }
    rewatch(h, c);
    if (was_full && c.out.size() < OUT_BOUND) link_event(this, h);
  }

  // Takes notice of closes and input already waiting on every connection,
  // so that the caps count only connections that are still there.
  void reap() {
    std::vector<pollfd> fds;
    std::vector<int> handles;
    for (auto& [h, c] : conns_)
      if (c.fd >= 0) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        handles.push_back(h);
      }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents)
        if (TcpConn* c = get(handles[i]); c && c->fd == fds[i].fd && c->in_bytes < IN_BOUND)
          on_ready(handles[i], fds[i].revents);
  }

  void accept_all() {
    reap();
    for (;;) {
      std::string peer;
      int fd = tcp_accept(listen_fd_, &peer);
      if (fd < 0) return;
      if (console_) {
        long uid = unix_peer_uid(fd);
        if (uid != static_cast<long>(::geteuid()) && uid != 0) {
          emit_trace(1, "console", "connection of user id %ld refused", uid);
          tcp_close(fd);
          continue;
        }
        peer = "console";
      }
      std::string host = peer.substr(0, peer.rfind(':'));
      int total = 0, same = 0;
      for (auto& [h, c] : conns_)
        if (c.fd >= 0 && !c.closing) {
          ++total;
          if (c.host == host) ++same;
        }
      int h = new_handle();
      if (!h || total >= limits_.max_connections || same >= limits_.per_address) {
        emit_trace(0, "tcp", "%s refused (%d connections, %d from it)", peer.c_str(), total, same);
        os_log(SYSLOG_DAEMON, SYSLOG_NOTICE, "connection from %s refused: too many connections",
               host_port_text(peer).c_str());
        tcp_write(fd, REFUSAL, std::char_traits<char>::length(REFUSAL));
        tcp_close(fd);
        continue;
      }
      TcpConn& c = conns_[h];
      c.fd = fd;
      c.peer = peer;
      c.host = host;
      rewatch(h, c);
      emit_trace(0, "tcp", "connect %s", peer.c_str());
      if (!console_) os_log(SYSLOG_DAEMON, SYSLOG_INFO, "connection from %s", host_port_text(peer).c_str());
      link_event(this, 0);
    }
  }

  void on_ready(int h, short revents) {
    TcpConn* c = get(h);
    if (!c || c->fd < 0) return;
    if (c->connecting) {
      int r = tcp_connect_finish(c->fd);
      if (r == -1) return;
      c->connecting = false;
      if (r == -2) {
        lost(h, *c);
        return;
      }
      c->state = LS_CONNECTED;
      rewatch(h, *c);
      link_event(this, h);
      return;
    }
    if (revents & POLLOUT) {
      send_now(h, *c);
      c = get(h);
      if (!c || c->fd < 0) return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) read_some(h, *c);
  }

  void read_some(int h, TcpConn& c) {
    uint8_t buf[4096];
    std::string frame;
    for (int rounds = 0; rounds < 16 && c.in_bytes + frame.size() < IN_BOUND; ++rounds) {
      long n = tcp_read(c.fd, buf, sizeof buf);
      if (n == -1) break;
      if (n <= 0) {
        if (!frame.empty() && !c.closing) add_frame(c, frame);
        if (c.closing) {
          // The peer went away while the box was closing: nothing to wait for.
          final_close(h, c);
        } else {
          lost(h, c);
        }
        return;
      }
      if (c.closing) continue;   // input after the box's disconnect is dropped
      decode(c, buf, static_cast<size_t>(n), &frame);
    }
    if (!frame.empty()) add_frame(c, frame);
    send_now(h, c);   // negotiation answers
    if (c.fd >= 0 && c.state != LS_NOLINK && !c.in.empty()) link_event(this, h);
  }

  void add_frame(TcpConn& c, std::string& frame) {
    c.in_bytes += frame.size();
    c.in.push_back(std::move(frame));
    frame.clear();
  }

  void data_byte(TcpConn& c, uint8_t b, std::string* frame) {
    if (c.raw) {
      *frame += static_cast<char>(b);
      return;
    }
    if (c.cr_seen) {
      c.cr_seen = false;
      if (b == '\n' || b == 0) return;
    }
    if (b == '\r') {
      *frame += '\r';
      c.cr_seen = true;
    } else if (b == '\n') {
      *frame += '\r';
    } else {
      *frame += static_cast<char>(b);
    }
  }

  void negotiate(TcpConn& c, uint8_t verb, uint8_t opt) {
    uint8_t& us = c.us[opt];
    uint8_t& him = c.him[opt];
    switch (verb) {
      case DO:
        if (us == O_WANTYES) {
          us = O_YES;
        } else if (us == O_WANTNO) {
          us = O_NO;
        } else if (us == O_NO) {
          if (opt == OPT_SGA || (opt == OPT_ECHO && c.echo_off) || (opt == OPT_BINARY && c.raw)) {
            us = O_YES;
            send_option(c, WILL, opt);
          } else {
            send_option(c, WONT, opt);
          }
        }
        break;
      case DONT:
        if (us == O_YES) {
          us = O_NO;
          send_option(c, WONT, opt);
        } else {
          us = O_NO;
        }
        break;
      case WILL:
        if (him == O_WANTYES) {
          him = O_YES;
        } else if (him == O_WANTNO) {
          him = O_NO;
        } else if (him == O_NO) {
          if (opt == OPT_BINARY && c.raw) {
            him = O_YES;
            send_option(c, DO, opt);
          } else {
            send_option(c, DONT, opt);
          }
        }
        break;
      case WONT:
        if (him == O_YES) {
          him = O_NO;
          send_option(c, DONT, opt);
        } else {
          him = O_NO;
        }
        break;
      default:
        break;
    }
  }

  void decode(TcpConn& c, const uint8_t* p, size_t n, std::string* frame) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = p[i];
      switch (c.ts) {
        case T_DATA:
          if (b == IAC) c.ts = T_IAC, c.telnet = true;
          else data_byte(c, b, frame);
          break;
        case T_IAC:
          if (b == IAC) {
            data_byte(c, IAC, frame);
            c.ts = T_DATA;
          } else if (b >= WILL && b <= DONT) {
            c.cmd = b;
            c.ts = T_OPT;
          } else if (b == SB) {
            c.ts = T_SB;
          } else {
            c.ts = T_DATA;   // NOP, GA, AYT and the rest carry nothing for the box
          }
          break;
        case T_OPT:
          negotiate(c, c.cmd, b);
          c.ts = T_DATA;
          break;
        case T_SB:
          if (b == IAC) c.ts = T_SB_IAC;
          break;
        case T_SB_IAC:
          c.ts = b == SE ? T_DATA : T_SB;
          break;
      }
    }
  }

  // Reads and writes without the idle poll (which a busy box may not reach)
  // and closes links whose output did not drain in time.
  void service() {
    uint32_t now = tick_count();
    if (now == last_service_) return;
    last_service_ = now;
    std::vector<pollfd> fds;
    std::vector<int> handles;
    if (listen_fd_ >= 0) {
      fds.push_back(pollfd{listen_fd_, POLLIN, 0});
      handles.push_back(0);
    }
    std::vector<int> overdue;
    for (auto& [h, c] : conns_) {
      if (c.fd < 0) continue;
      if (c.closing && static_cast<int32_t>(now - c.close_deadline) > 0) overdue.push_back(h);
      short ev = POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      fds.push_back(pollfd{c.fd, ev, 0});
      handles.push_back(h);
    }
    for (int h : overdue)
      if (TcpConn* c = get(h)) {
        if (c->wr_shut) {
          final_close(h, *c);
        } else {
          c->out.clear();
          send_now(h, *c);
        }
      }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (handles[i] == 0) {
        accept_all();
      } else if (TcpConn* c = get(handles[i]); c && c->fd == fds[i].fd) {
        if (c->in_bytes >= IN_BOUND) fds[i].revents &= ~POLLIN;
        if (fds[i].revents) on_ready(handles[i], fds[i].revents);
      }
    }
  }
};

TcpDriver* the_tcp() {
  for (int i = 1; i < 16; ++i)
    if (LinkDriver* d = link_driver(i))
      if (auto* t = dynamic_cast<TcpDriver*>(d); t && !t->console()) return t;
  return nullptr;
}

}  // namespace

int tcp_driver_start(const std::string& address, int port, const TcpLimits& limits) {
  int fd = tcp_listen(address, port);
  if (fd < 0) {
    emit_trace(2, "tcp", "cannot listen on %s:%d", address.c_str(), port);
    return 0;
  }
  int bound = tcp_local_port(fd);
  auto d = std::make_unique<TcpDriver>(fd, address, bound, limits);
  TcpDriver* raw = d.get();
  int slot = add_link_driver(std::move(d));
  if (!slot) {
    tcp_close(fd);
    return 0;
  }
  raw->start();
  return slot;
}

int console_driver_start(const std::string& path) {
  int fd = unix_listen(path);
  if (fd < 0) {
    emit_trace(2, "console", "cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return 0;
  }
  TcpLimits limits;
  limits.max_connections = limits.per_address = 4;
  auto d = std::make_unique<TcpDriver>(fd, path, 0, limits);
  TcpDriver* raw = d.get();
  raw->set_console();
  int slot = add_link_driver(std::move(d));
  if (!slot) {
    tcp_close(fd);
    return 0;
  }
  raw->start();
  return slot;
}

int tcp_driver_port() {
  TcpDriver* t = the_tcp();
  return t ? t->port() : -1;
}

}  // namespace qb
