// The AGW backend: one TCP connection to a packet engine, whose connected
// AX.25 links, UI frames and monitor are offered to the link adapter. The
// engine may come and go: its links then end as lost links, and the backend
// connects again with a growing pause.
#include <poll.h>

#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "config/params.h"
#include "core/kernel.h"
#include "core/trace.h"
#include "platform/socket.h"
#include "radio/agw.h"

namespace qb {

namespace {

// Keeps one connection to the engine and a table of links, from which the link adapter's calls are
// served. service(), run from incoming, state and connect, drives the timers: reconnecting, the
// connect timeout, unanswered queries and closing links. read_some cuts received bytes into frames
// and handle passes them to handlers that update a link and raise link_event. Outgoing frames go
// through tx_. A failed write only sets broken_, because send also runs while links_ is being
// walked; the connection is dropped later. An entry stays in links_ until its link has ended and
// the box has let go of the handle.
constexpr int TICKS_PER_S = 182;            // tenths: 18.2 ticks a second
constexpr int RETRY_FIRST_S = 1;            // first pause after a lost engine
constexpr int RETRY_MAX_S = 30;             // longest pause
constexpr int CONNECT_TIMEOUT_S = 10;       // a TCP connect that takes longer is given up
constexpr int DRAIN_S = 60;                 // a closing link's output may take this long
constexpr int DISC_S = 60;                  // then the engine has this long to report the end
constexpr size_t MONITOR_QUEUE = 512;       // monitored frames kept
constexpr size_t PATHS_KEPT = 64;           // digipeater paths of recent connect requests

// Rounded down: 1 second is 18 ticks, 3 seconds are 54.
uint32_t ticks_of(int seconds) { return static_cast<uint32_t>(seconds * TICKS_PER_S / 10); }
// The signed difference stays right when the tick counter wraps: now 5 against a deadline of
// 0xFFFFFFF0 is 21 ticks past. The two must lie less than half the counter's range apart.
bool passed(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

enum EngineState : uint8_t { E_DOWN, E_CONNECTING, E_UP };

// One AX.25 link in the table. It starts in LS_SETUP, becomes LS_CONNECTED when the box accepts it
// or the engine confirms an outgoing connect, and ends in LS_NOLINK. The entry may be erased only
// when it is both ended and forgotten.
struct AgwLink {
  uint8_t port = 0;
  std::string own, remote;           // normalized calls
  std::vector<std::string> digis;    // in path order
  int state = LS_SETUP;
  bool waiting = false;              // incoming, not yet handed to the box
  bool outgoing = false;
  bool forgotten = false;            // the box no longer knows the handle
  bool closing = false;              // the box disconnected: drain, then 'd'
  bool disc_sent = false;
  // Used twice while closing: first as the end of the draining time, then, set anew by send_disc,
  // as the limit for the engine's report.
  uint32_t deadline = 0;
  std::deque<std::string> in;
  std::string out;                   // queued, not yet handed to the engine
  // Grows with each 'D' frame sent and is corrected by the answers to 'Y' queries.
  int outstanding = 0;               // frames the engine still holds (estimate)
  bool y_pending = false;            // an outstanding-frames query is under way
  // Frames sent while a query is under way; the answer may not include them, so on_outstanding
  // adds them.
  int sent_since_y = 0;
  uint32_t last_y = 0;
};

std::vector<std::string> words(const char* text) {
  std::vector<std::string> w;
  // A null text gives an empty list.
  std::istringstream in(text ? text : "");
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

class AgwDriver : public LinkDriver {
 public:
  explicit AgwDriver(AgwEngine e) : engine_(std::move(e)) {}
  // The poll callbacks hold this pointer, so the descriptor must be unwatched before the object
  // goes.
  ~AgwDriver() override { close_all(); }

  const char* name() const override { return "agw"; }
  std::string version() const override {
    std::string v = "agw " + engine_.host + ":" + std::to_string(engine_.port);
    if (!engine_version_.empty()) v += " (" + engine_version_ + ")";
    return v;
  }

  // Also tells the backend which calls the box serves: the first question for a call registers it
  // and enters it in mycalls_, without which on_connected turns its connects down. Clearing
  // waiting hands each link out once; it stays in LS_SETUP until accept. 0 means no caller.
  int incoming(int, const char* mycall) override {
    service();
    if (estate_ != E_UP) return 0;
    std::string call = normalized_call(mycall);
    if (call.empty()) return 0;
    if (!registered_.count(call)) register_call(call);
    mycalls_.insert(call);
    for (auto& [h, l] : links_)
      if (l.waiting && !l.forgotten && l.own == call && l.state != LS_NOLINK) {
        l.waiting = false;
        return h;
      }
    return 0;
  }
  void accept(int h) override {
    if (AgwLink* l = live(h))
      if (l->state == LS_SETUP && !l->outgoing) l->state = LS_CONNECTED;
  }
  // The state is set to ended before forget, so the entry is erased at once. The engine's later
  // report then finds no link and is ignored.
  void refuse(int h) override {
    if (AgwLink* l = get(h)) {
      if (l->state != LS_NOLINK) send_disc(*l);
      l->state = LS_NOLINK;
      forget(h);
    }
  }
  bool info(int h, ConnectionInfo* out) override {
    AgwLink* l = live(h);
    if (!l) return false;
    *out = ConnectionInfo{};
    out->remote = l->remote;
    out->local = l->own;
    out->digis = l->digis;
    return true;
  }
  int state(int h) override {
    service();
    AgwLink* l = live(h);
    if (!l) return LS_NOLINK;
    // A closing link is shown as LS_SETUP while it drains, so the caller sees neither a usable
    // link nor an ended one.
    if (l->closing) return l->state == LS_NOLINK ? LS_NOLINK : LS_SETUP;
    return l->state;
  }
  // Does not look at the state: frames received before the other side disconnected can still be
  // fetched.
  bool next_frame(int h, std::string* data) override {
    AgwLink* l = live(h);
    if (!l || l->in.empty()) return false;
    *data = std::move(l->in.front());
    l->in.pop_front();
    return true;
  }
  // Gives credit for one frame at a time, while fewer than AGW_WINDOW are outstanding. A query
  // goes out even with room left, because only the answers bring the estimate down.
  int credit(int h, int) override {
    AgwLink* l = live(h);
    if (!l || l->state != LS_CONNECTED || l->closing || estate_ != E_UP) return 0;
    // A query without an answer for 3 seconds is given up, or it would block every later one.
    if (l->y_pending && tick_count() - l->last_y >= ticks_of(3)) l->y_pending = false;
    if (l->outstanding < AGW_WINDOW) {
      if (l->outstanding > 0) ask_outstanding(*l);
      return 1;
    }
    ask_outstanding(*l);
    return 0;
  }
  // Takes the whole length and sends full frames at once: 600 bytes make two frames of 256, and 88
  // wait for more data or for push. The window is not checked here; the caller is expected to ask
  // credit first.
  int queue(int h, const uint8_t* data, int length) override {
    AgwLink* l = live(h);
    if (!l || l->state != LS_CONNECTED || l->closing || length <= 0 || estate_ != E_UP) return 0;
    l->out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    while (l->out.size() >= AGW_PACLEN) send_data(*l, AGW_PACLEN);
    return length;
  }
  void push(int h) override {
    if (AgwLink* l = live(h))
      while (!l->out.empty()) send_data(*l, AGW_PACLEN);
  }
  void disconnect(int h) override {
    AgwLink* l = live(h);
    if (!l || l->closing) return;
    // The rest is sent first, so that outstanding counts it when the test below decides whether
    // the link has drained.
    push(h);
    if (l->state == LS_NOLINK) return;
    l->closing = true;
    l->deadline = tick_count() + ticks_of(DRAIN_S);
    // With nothing outstanding the 'd' goes out right away. Otherwise on_outstanding sends it once
    // the engine reports zero, or service does when the draining time is up.
    if (l->state != LS_CONNECTED || l->outstanding == 0) send_disc(*l);
    else ask_outstanding(*l);
  }
  // A link still running is disconnected first. forget then only marks it, and the entry goes when
  // the link has ended.
  void release(int h) override {
    AgwLink* l = get(h);
    if (!l) return;
    if (!l->forgotten && l->state != LS_NOLINK && !l->closing) disconnect(h);
    forget(h);
  }
  // Compares the own call and the first word of the target; a digipeater path behind it plays no
  // part.
  int find(const char* own, const char* target) override {
    std::string o = normalized_call(own);
    std::vector<std::string> w = words(target);
    if (o.empty() || w.empty()) return 0;
    std::string t = normalized_call(w[0].c_str());
    for (auto& [h, l] : links_)
      if (!l.forgotten && l.own == o && l.remote == t) return h;
    return 0;
  }
  // The target is the remote call followed by its digipeaters. The handle comes back while the
  // link is still in LS_SETUP; on_connected completes it later. 0 means that nothing was sent.
  int connect(const char* own, const char* target) override {
    service();
    if (estate_ != E_UP) return 0;
    std::vector<std::string> w = words(target);
    std::string o = normalized_call(own);
    if (w.empty() || o.empty()) return 0;
    std::string t = normalized_call(w[0].c_str());
    if (t.empty()) return 0;
    std::vector<std::string> digis;
    for (size_t i = 1; i < w.size() && digis.size() < 8; ++i) {
      std::string d = normalized_call(w[i].c_str());
      // One bad call refuses the connect, since leaving it out would change the path.
      if (d.empty()) return 0;
      digis.push_back(d);
    }
    int h = new_handle();
    if (!h) return 0;
    // Registered but not entered in mycalls_, so a call used only for outgoing links does not take
    // incoming ones.
    if (!registered_.count(o)) register_call(o);
    AgwLink& l = links_[h];
    l.own = o;
    l.remote = t;
    l.digis = digis;
    l.outgoing = true;
    l.state = LS_SETUP;
    AgwFrame f;
    f.kind = digis.empty() ? 'C' : 'v';
    f.pid = 0xF0;
    f.call_from = o;
    f.call_to = t;
    if (!digis.empty()) f.data = agw_via_data(digis);
    send(f);
    return h;
  }
  // True means the frame was handed to send, not that it went on the air. With digipeaters the
  // path block stands in front of the payload.
  bool send_ui(const FrameDescriptor& d) override {
    if (estate_ != E_UP) return false;
    if (d.port >= port_limit()) return false;
    AgwFrame f;
    f.port = d.port;
    f.pid = d.pid;
    f.call_from = ax_text(d.source);
    f.call_to = ax_text(d.dest);
    if (d.digis.empty()) {
      f.kind = 'M';
      f.data = d.data;
    } else {
      std::vector<std::string> digis;
      for (const AxCall& c : d.digis) digis.push_back(ax_text(c));
      f.kind = 'V';
      f.data = agw_via_data(digis) + d.data;
    }
    send(f);
    return true;
  }
  bool monitor_start(uint16_t mask) override {
    // The wish is kept apart from monitor_on_, so on_connect_ready can switch the monitor on again
    // after a reconnect.
    monitor_wanted_ = true;
    mask_ = mask;
    if (estate_ == E_UP && !monitor_on_) toggle_monitor();
    return true;
  }
  void monitor_stop() override {
    monitor_wanted_ = false;
    if (estate_ == E_UP && monitor_on_) toggle_monitor();
    monitored_.clear();
  }
  bool monitor_next(FrameDescriptor* out) override {
    if (monitored_.empty()) return false;
    *out = std::move(monitored_.front());
    monitored_.pop_front();
    return true;
  }
  // The order matters: the disconnects are queued, then written out, and only then is the
  // connection dropped, which empties tx_. No retry is scheduled.
  void close_all() override {
    for (auto& [h, l] : links_)
      if (l.state != LS_NOLINK && !l.disc_sent) send_disc(l);
    flush_blocking();
    drop_engine(false);
  }

  void start() { next_try_ = tick_count(); }

 private:
  AgwEngine engine_;
  EngineState estate_ = E_DOWN;
  int fd_ = -1;
  std::string rx_, tx_;
  uint32_t next_try_ = 0, connect_deadline_ = 0, last_service_ = 0;
  int retry_s_ = RETRY_FIRST_S;
  int ports_ = 0;                    // announced radio ports (0: not known yet)
  std::string engine_version_;
  // registered_ holds what this engine connection has been told and is emptied with it; mycalls_
  // survives and is registered again.
  std::set<std::string> registered_, mycalls_;
  std::map<int, AgwLink> links_;
  int next_handle_ = 1;
  bool monitor_wanted_ = false, monitor_on_ = false;
  bool broken_ = false;              // a write failed: the connection is ended at the next safe point
  uint16_t mask_ = 0;
  std::deque<FrameDescriptor> monitored_;
  std::set<std::string> extended_;   // "port|A>B" pairs that use 128 sequence numbers
  std::deque<std::pair<std::string, std::vector<std::string>>> paths_;   // "port|remote>own"

  // Also finds forgotten links, which the engine's reports and the cleanup still need. Calls from
  // the box mostly go through live, which hides them.
  AgwLink* get(int h) {
    auto it = links_.find(h);
    return it == links_.end() ? nullptr : &it->second;
  }
  AgwLink* live(int h) {
    AgwLink* l = get(h);
    return l && !l->forgotten ? l : nullptr;
  }
  // Handles run from 1 to 4095 and start over; 0 stands for none. Numbers still in links_ are
  // skipped, and going round delays the reuse of a freed one.
  int new_handle() {
    for (int tries = 0; tries < 4095; ++tries) {
      int h = next_handle_;
      next_handle_ = next_handle_ % 4095 + 1;
      if (!links_.count(h)) return h;
    }
    return 0;
  }
  void forget(int h) {
    AgwLink* l = get(h);
    if (!l) return;
    l->forgotten = true;
    if (l->state == LS_NOLINK) links_.erase(h);
  }
  // Ports the engine announced; port 0 is taken before the answer came.
  int port_limit() const { return ports_ > 0 ? ports_ : 1; }

  // --- engine connection ---------------------------------------------------

  void service() {
    // Done before the tick test, so a failed write is dealt with at the next call, and before
    // links_ is walked.
    if (broken_) drop_engine(true);
    uint32_t now = tick_count();
    // However often the box asks within one tick, the work below is done once.
    if (now == last_service_) return;
    last_service_ = now;
    if (estate_ == E_DOWN && passed(now, next_try_)) try_connect();
    if (estate_ == E_CONNECTING && passed(now, connect_deadline_)) {
      emit_trace(1, "agw", "%s:%d connect timed out", engine_.host.c_str(), engine_.port);
      drop_engine(true);
    }
    if (estate_ != E_UP) return;
    // end_link may erase entries, so the handles are collected and ended after the walk.
    std::vector<int> overdue;
    for (auto& [h, l] : links_) {
      if (l.y_pending && now - l.last_y >= ticks_of(3)) l.y_pending = false;   // no answer came
      if (!l.closing || l.state == LS_NOLINK) continue;
      if (passed(now, l.deadline)) {
        // The first deadline sends the 'd', which sets a new one. When that passes too, the link
        // is ended without the engine's report.
        if (l.disc_sent) {
          overdue.push_back(h);
        } else {
          send_disc(l);
        }
      } else if (!l.disc_sent && !l.y_pending && now - l.last_y >= ticks_of(1) / 2) {
        ask_outstanding(l);
      }
    }
    for (int h : overdue) end_link(h);
  }

  void try_connect() {
    fd_ = tcp_connect_start(engine_.host, engine_.port);
    if (fd_ < 0) {
      schedule_retry();
      return;
    }
    estate_ = E_CONNECTING;
    connect_deadline_ = tick_count() + ticks_of(CONNECT_TIMEOUT_S);
    // The end of a connect attempt shows as the descriptor becoming writable.
    watch_fd(fd_, POLLOUT, [this](short) { on_connect_ready(); });
  }

  void on_connect_ready() {
    if (estate_ != E_CONNECTING) return;
    int r = tcp_connect_finish(fd_);
    // Still under way: the watch stays and the connect deadline limits the wait.
    if (r == -1) return;
    if (r < 0) {
      drop_engine(true);
      return;
    }
    estate_ = E_UP;
    retry_s_ = RETRY_FIRST_S;
    // From now on the descriptor reports to on_ready instead of this method.
    rewatch();
    emit_trace(1, "agw", "%s:%d attached", engine_.host.c_str(), engine_.port);
    // The login goes ahead of the other requests.
    if (!engine_.user.empty()) send(agw_login_frame(engine_.user, engine_.password));
    AgwFrame f;
    f.kind = 'R';
    send(f);
    f.kind = 'G';
    send(f);
    f.kind = 'k';   // raw received frames: the monitor and the paths of connect requests
    send(f);
    // A new engine connection knows nothing of the calls registered on the former one.
    for (const std::string& c : mycalls_) register_call(c);
    if (monitor_wanted_) toggle_monitor();
    link_event(this, 0);
  }

  void schedule_retry() {
    next_try_ = tick_count() + ticks_of(retry_s_);
    emit_trace(0, "agw", "%s:%d not reachable, next try in %d s", engine_.host.c_str(), engine_.port, retry_s_);
    // The pauses run 1, 2, 4, 8, 16 and then 30 seconds until a connect succeeds.
    retry_s_ = retry_s_ * 2 > RETRY_MAX_S ? RETRY_MAX_S : retry_s_ * 2;
  }

  // The engine connection is gone: every link of it ends as a lost link.
  void drop_engine(bool retry) {
    if (fd_ >= 0) {
      // Unwatched before closing, because the system may give the same descriptor number to
      // another file.
      unwatch_fd(fd_);
      tcp_close(fd_);
      fd_ = -1;
    }
    bool was_up = estate_ == E_UP;
    estate_ = E_DOWN;
    broken_ = false;
    // Half a frame from the old connection must not be joined to the first bytes of the next one.
    rx_.clear();
    tx_.clear();
    registered_.clear();
    // Must match the engine, since 'm' toggles: the next connection is taken to start with the
    // monitor off.
    monitor_on_ = false;
    extended_.clear();
    paths_.clear();
    ports_ = 0;
    std::vector<int> gone;
    for (auto& [h, l] : links_) {
      // Nobody will ask for this handle any more, so it is erased after the walk. The others stay
      // as LS_NOLINK until the box releases them.
      if (l.forgotten) {
        gone.push_back(h);
        continue;
      }
      l.state = LS_NOLINK;
      l.waiting = false;
      l.in.clear();
      l.out.clear();
      link_event(this, h);
    }
    for (int h : gone) links_.erase(h);
    if (was_up) emit_trace(1, "agw", "%s:%d lost, its links ended", engine_.host.c_str(), engine_.port);
    if (retry) schedule_retry();
  }

  void rewatch() {
    if (fd_ < 0 || estate_ != E_UP) return;
    short ev = POLLIN;
    // Asked for only while output waits; a socket with room is writable all the time and would
    // keep waking the poll.
    if (!tx_.empty()) ev |= POLLOUT;
    watch_fd(fd_, ev, [this](short revents) { on_ready(revents); });
  }

  // Tries to write at once and leaves the rest to the poll. The watch changes only when tx_ turns
  // from empty to filled or back. Without a usable connection the frame is dropped.
  void send(const AgwFrame& f) {
    if (estate_ != E_UP || broken_) return;
    bool was_empty = tx_.empty();
    tx_ += agw_encode(f);
    write_some();
    if (estate_ == E_UP && was_empty != tx_.empty()) rewatch();
  }

  void write_some() {
    while (!tx_.empty() && fd_ >= 0) {
      long n = tcp_write(fd_, tx_.data(), tx_.size());
      if (n == -2) {
        // Ended where no table is being walked (service, the poll callback).
        broken_ = true;
        tx_.clear();
        return;
      }
      // The socket takes no more for now; the rest stays in tx_.
      if (n == 0) break;
      tx_.erase(0, static_cast<size_t>(n));
    }
  }

  // At program end: hand over what is waiting without the kernel's poll.
  void flush_blocking() {
    // At most 50 waits of 20 ms, so the program's end is held up for about a second.
    for (int i = 0; i < 50 && !tx_.empty() && fd_ >= 0; ++i) {
      write_some();
      if (!tx_.empty() && fd_ >= 0) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  }

  void on_ready(short revents) {
    on_ready_io(revents);
    // Dropped only after the handlers have returned, when no reference into links_ is in use any
    // more.
    if (broken_) drop_engine(true);
  }
  void on_ready_io(short revents) {
    if (revents & POLLOUT) {
      write_some();
      if (estate_ != E_UP) return;
      if (tx_.empty()) rewatch();
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) read_some();
  }

  void read_some() {
    uint8_t buf[8192];
    // At most 16 reads of 8192 bytes for each call, so a busy engine cannot hold the kernel's
    // loop.
    for (int rounds = 0; rounds < 16 && estate_ == E_UP; ++rounds) {
      long n = tcp_read(fd_, buf, sizeof buf);
      if (n == -1) break;
      if (n <= 0) {
        drop_engine(true);
        return;
      }
      rx_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      size_t pos = 0;
      for (;;) {
        AgwFrame f;
        AgwTake t = agw_take(rx_, &pos, &f);
        if (t == AgwTake::More) break;
        if (t == AgwTake::Oversize) {
          emit_trace(1, "agw", "%s:%d frame of more than %u bytes announced, connection dropped",
                     engine_.host.c_str(), engine_.port, static_cast<unsigned>(AGW_MAX_DATA));
          drop_engine(true);
          return;
        }
        handle(f);
        // Once the connection is gone rx_ may be empty, and pos would no longer fit it.
        if (estate_ != E_UP || broken_) return;
      }
      // Whole frames are removed together; an incomplete one stays at the front for the next read.
      rx_.erase(0, pos);
    }
  }

  // --- frames from the engine ----------------------------------------------

  void handle(const AgwFrame& f) {
    if (!agw_known_kind(f.kind)) {
      emit_trace(1, "agw", "unknown frame kind 0x%02X dropped", static_cast<uint8_t>(f.kind));
      return;
    }
    // The answers to 'R', 'G' and 'X' belong to no port and are let through. Until 'G' is answered
    // only port 0 passes.
    if (f.port >= port_limit() && f.kind != 'R' && f.kind != 'G' && f.kind != 'X') {
      emit_trace(1, "agw", "frame '%c' for port %u dropped (%d announced)", f.kind, f.port, port_limit());
      return;
    }
    switch (f.kind) {
      case 'R':
        if (f.data.size() >= 8) {
          // Low byte first: D5 07 in front and 7F 00 from the fifth byte on give "2005.127".
          unsigned major = static_cast<uint8_t>(f.data[0]) | static_cast<uint8_t>(f.data[1]) << 8;
          unsigned minor = static_cast<uint8_t>(f.data[4]) | static_cast<uint8_t>(f.data[5]) << 8;
          engine_version_ = std::to_string(major) + "." + std::to_string(minor);
        }
        break;
      case 'G':
        ports_ = agw_port_count(f.data);
        emit_trace(0, "agw", "%s:%d %d radio port(s)", engine_.host.c_str(), engine_.port, ports_);
        break;
      case 'X':
        if (f.data.empty() || f.data[0] != 1)
          emit_trace(1, "agw", "%s not registered", f.call_from.c_str());
        break;
      case 'C': on_connected(f); break;
      case 'd': on_disconnected(f); break;
      case 'D': on_data(f); break;
      case 'Y': on_outstanding(f); break;
      case 'K': on_raw(f); break;
      case 'T': on_transmitted(f); break;
      default: break;   // monitor texts of received frames (the raw form is used), answers not needed
    }
  }

  // The link of a frame: own call and remote call in either order.
  int link_of(const AgwFrame& f, bool own_is_to) {
    std::string a = normalized_call(f.call_from.c_str()), b = normalized_call(f.call_to.c_str());
    const std::string& own = own_is_to ? b : a;
    const std::string& remote = own_is_to ? a : b;
    // Ended links are passed over, so an entry the box has not released yet is not mistaken for a
    // new link between the same calls.
    for (auto& [h, l] : links_)
      if (l.port == f.port && l.state != LS_NOLINK && l.own == own && l.remote == remote) return h;
    return 0;
  }

  void on_connected(const AgwFrame& f) {
    std::string own = normalized_call(f.call_to.c_str()), remote = normalized_call(f.call_from.c_str());
    if (own.empty() || remote.empty()) return;
    if (int h = link_of(f, true)) {
      AgwLink& l = links_[h];
      if (l.outgoing && l.state == LS_SETUP && !l.closing) {
        l.state = LS_CONNECTED;
        link_event(this, h);
        return;
      }
      // A second connect on a live link: the engine reset the link and threw
      // away what was queued. The old session ends; the new connect is taken
      // as a new incoming link.
      emit_trace(1, "agw", "%s>%s link reset", remote.c_str(), own.c_str());
      l.state = LS_NOLINK;
      // Set without sending a 'd': that frame would name the same calls and end the new link.
      l.disc_sent = true;
      l.in.clear();
      l.out.clear();
      if (l.forgotten) links_.erase(h);
      else link_event(this, h);
    }
    if (!mycalls_.count(own)) {
      // A call the box does not serve (an SSID it used for an outgoing link).
      AgwFrame d;
      d.port = f.port;
      d.kind = 'd';
      d.call_from = own;
      d.call_to = remote;
      send(d);
      return;
    }
    int h = new_handle();
    if (!h) return;
    AgwLink& l = links_[h];
    l.port = f.port;
    l.own = own;
    l.remote = remote;
    l.waiting = true;
    l.state = LS_SETUP;
    // The same form as the pair built in on_raw, where the caller is the source. Searching from
    // the back finds its latest connect request.
    std::string key = std::to_string(f.port) + "|" + remote + ">" + own;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it)
      if (it->first == key) {
        l.digis = it->second;
        break;
      }
    // Handle 0, as the box does not know the new link yet; it gets the handle from incoming.
    link_event(this, 0);
  }

  void on_disconnected(const AgwFrame& f) {
    // The calls are accepted in either order.
    int h = link_of(f, true);
    if (!h) h = link_of(f, false);
    if (!h) return;
    AgwLink& l = links_[h];
    l.state = LS_NOLINK;
    l.disc_sent = true;
    l.out.clear();
    if (l.forgotten) {
      links_.erase(h);
      return;
    }
    link_event(this, h);
  }

  void on_data(const AgwFrame& f) {
    int h = link_of(f, true);
    if (!h) {
      // Data on a link the box does not know (left over from before the
      // engine connection was lost): end that link.
      AgwFrame d;
      d.port = f.port;
      d.kind = 'd';
      d.call_from = f.call_to;
      d.call_to = f.call_from;
      send(d);
      return;
    }
    AgwLink& l = links_[h];
    // Data for a link that is closing or let go is dropped, as nobody will read it.
    if (l.state != LS_CONNECTED || l.closing || l.forgotten || f.data.empty()) return;
    l.in.push_back(f.data);
    link_event(this, h);
  }

  void on_outstanding(const AgwFrame& f) {
    int h = link_of(f, false);
    if (!h) h = link_of(f, true);
    if (!h || f.data.size() < 4) return;
    AgwLink& l = links_[h];
    uint32_t v = static_cast<uint8_t>(f.data[0]) | static_cast<uint8_t>(f.data[1]) << 8 |
                 static_cast<uint8_t>(f.data[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(f.data[3])) << 24;
    // The cap keeps the conversion to int and the addition below within range.
    if (v > 100000) v = 100000;
    l.y_pending = false;
    // If the engine reports 3 and two frames were sent since the query, the estimate is 5. It may
    // be too high, never too low by those frames, and the next answer corrects it.
    l.outstanding = static_cast<int>(v) + l.sent_since_y;
    l.sent_since_y = 0;
    // This is where a draining link gets its 'd' after the last frame has left the engine.
    if (l.closing && !l.disc_sent && l.outstanding == 0) send_disc(l);
    if (!l.forgotten && l.outstanding < AGW_WINDOW) link_event(this, h);
  }

  void on_raw(const AgwFrame& f) {
    if (f.data.size() < 2) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data.data()) + 1;
    size_t n = f.data.size() - 1;
    FrameDescriptor d;
    // The sequence numbers' width follows the link's last mode setting.
    FrameDescriptor probe;
    // A first pass just for the addresses, whose place does not depend on the width of the
    // sequence numbers. They form the key that tells which width the second pass must use.
    if (!ax25_decode(p, n, false, &probe)) {
      emit_trace(2, "agw", "malformed raw frame dropped (%u bytes)", static_cast<unsigned>(n));
      return;
    }
    std::string pair = std::to_string(f.port) + "|" + ax_text(probe.source) + ">" + ax_text(probe.dest);
    std::string back = std::to_string(f.port) + "|" + ax_text(probe.dest) + ">" + ax_text(probe.source);
    bool sabme = false;
    if (!ax25_decode(p, n, extended_.count(pair) > 0, &d, &sabme)) return;
    d.port = f.port;
    if (d.kind == FK_SABM) {
      if (sabme) {
        if (extended_.size() < 256) {
          // Both directions are entered, because frames of either side use the width that one
          // SABME has set.
          extended_.insert(pair);
          extended_.insert(back);
        }
      } else {
        extended_.erase(pair);
        extended_.erase(back);
      }
      std::vector<std::string> digis;
      for (const AxCall& c : d.digis) digis.push_back(ax_text(c));
      if (paths_.size() >= PATHS_KEPT) paths_.pop_front();
      paths_.emplace_back(pair, digis);
    } else if (d.kind == FK_DISC || d.kind == FK_DM) {
      // The link has ended, so the pair goes back to the short numbers until another SABME.
      extended_.erase(pair);
      extended_.erase(back);
    }
    add_monitored(d);
  }

  void on_transmitted(const AgwFrame& f) {
    FrameDescriptor d;
    if (!agw_monitor_text(f.data, &d)) return;
    // The port of the frame header replaces the one read from the text.
    d.port = f.port;
    d.transmitted = 1;
    add_monitored(d);
  }

  void add_monitored(const FrameDescriptor& d) {
    // The mask has 16 bits, so port 17 shares the bit of port 1.
    if (!monitor_wanted_ || !(mask_ & (1u << (d.port & 15)))) return;
    // When the reader falls behind, the oldest frame makes room.
    if (monitored_.size() >= MONITOR_QUEUE) monitored_.pop_front();
    monitored_.push_back(d);
  }

  // --- frames to the engine ------------------------------------------------

  void register_call(const std::string& call) {
    AgwFrame f;
    f.kind = 'X';
    f.call_from = call;
    send(f);
    // Entered without waiting for the engine's answer, or each incoming call would send the
    // request again.
    registered_.insert(call);
  }

  void toggle_monitor() {
    AgwFrame f;
    f.kind = 'm';
    send(f);
    monitor_on_ = !monitor_on_;
  }

  // Moves up to max bytes from the link's queue into one 'D' frame and counts it as outstanding.
  // An empty queue sends nothing.
  void send_data(AgwLink& l, size_t max) {
    size_t n = l.out.size() < max ? l.out.size() : max;
    if (n == 0) return;
    AgwFrame f;
    f.port = l.port;
    f.kind = 'D';
    f.pid = 0xF0;
    f.call_from = l.own;
    f.call_to = l.remote;
    f.data = l.out.substr(0, n);
    l.out.erase(0, n);
    ++l.outstanding;
    if (l.y_pending) ++l.sent_since_y;
    send(f);
  }

  void ask_outstanding(AgwLink& l) {
    // One query at a time, so that sent_since_y belongs to exactly one answer.
    if (l.y_pending) return;
    l.y_pending = true;
    l.sent_since_y = 0;
    l.last_y = tick_count();
    AgwFrame f;
    f.port = l.port;
    f.kind = 'Y';
    f.call_from = l.own;
    f.call_to = l.remote;
    send(f);
  }

  void send_disc(AgwLink& l) {
    // The flag limits a link to one 'd', so the paths that close it may overlap. The deadline now
    // measures the wait for the engine's report.
    if (l.disc_sent) return;
    l.disc_sent = true;
    l.deadline = tick_count() + ticks_of(DISC_S);
    AgwFrame f;
    f.port = l.port;
    f.kind = 'd';
    f.call_from = l.own;
    f.call_to = l.remote;
    send(f);
  }

  // Ends a link whose disconnect the engine did not report in time. A forgotten one is erased at
  // once, for the others the box is told.
  void end_link(int h) {
    AgwLink* l = get(h);
    if (!l) return;
    l->state = LS_NOLINK;
    if (l->forgotten) links_.erase(h);
    else link_event(this, h);
  }
};

}  // namespace

int agw_driver_start(const AgwEngine& engine) {
  auto d = std::make_unique<AgwDriver>(engine);
  // The move below gives the ownership away, so the plain pointer is kept for start, which is
  // called only when a slot was assigned.
  AgwDriver* raw = d.get();
  int slot = add_link_driver(std::move(d));
  if (slot) raw->start();
  return slot;
}

}  // namespace qb
