// The loopback backend: links inside the process.
#include "radio/loop.h"

#include <deque>
#include <map>
#include <sstream>

#include "config/params.h"

namespace qb {

namespace {

// Keeps each link as a record in a map, keyed by its handle, and moves bytes between string queues
// instead of sending them anywhere. Box output gathers in queued until a push, then goes to
// to_station or, when the box calls itself, into the to_box queue of the other half. Station input
// goes straight into to_box, where next_frame picks it up. Changes from outside are reported with
// link_event, so that waiting tasks look again. Records stay in the map when a link ends, which
// keeps its last output and flags readable for the loop_ functions.
constexpr size_t AUTO_PUSH = 4096;      // queued bytes that go out without a push
constexpr size_t MONITOR_QUEUE = 512;   // monitored frames kept

struct LoopLink {
  std::string local, remote;       // normalized calls
  std::vector<std::string> digis;
  int state = LS_NOLINK;
  bool incoming = false;           // waiting for the box to take it
  bool outgoing = false;           // made by the box (or held as if)
  bool box_side = true;            // has a box handle (false: held outside)
  // Hides the record from the box's calls, while get still finds it for the station side.
  bool dead_for_box = false;       // disconnected or released by the box
  bool refused = false;
  bool answer_pending = false;     // outgoing: reports setting up once
  bool answers = true;
  // The two halves hold each other's handle; 0 means the far end is a station.
  int peer = 0;                    // box-to-box: the other half
  std::deque<std::string> to_box;
  std::string queued;              // box output not yet pushed
  std::string to_station;          // box output pushed
  bool one_byte = false;
  bool withheld = false;
  bool echo = true;
};

std::vector<std::string> words(const char* text) {
  std::vector<std::string> w;
  std::istringstream in(text ? text : "");
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

class LoopDriver : public LinkDriver {
 public:
  std::map<int, LoopLink> links;
  std::map<std::string, bool> stations;   // call -> answers
  std::map<std::string, int> last_out;
  std::vector<FrameDescriptor> ui_sent;
  std::deque<FrameDescriptor> monitored;
  bool monitoring = false;
  uint16_t mask = 0;
  int next_handle = 1;

  const char* name() const override { return "loop"; }
  std::string version() const override { return "loop"; }

  LoopLink* get(int h) {
    auto it = links.find(h);
    return it == links.end() ? nullptr : &it->second;
  }
  // Lookup for calls made by the box: a handle it has disconnected, refused or released counts as
  // unknown, so a late call on it changes nothing.
  LoopLink* box(int h) {
    LoopLink* l = get(h);
    return l && l->box_side && !l->dead_for_box ? l : nullptr;
  }

  // Handles run from 1 to 4095 and then start again at 1 (4095 % 4095 + 1); 0 is left out because
  // it means "no link". Handles still in the map are passed over, and 0 comes back when all are
  // taken.
  int new_link() {
    for (int tries = 0; tries < 4095; ++tries) {
      int h = next_handle;
      next_handle = next_handle % 4095 + 1;
      if (!links.count(h)) {
        links[h] = LoopLink{};
        return h;
      }
    }
    return 0;
  }

  // Addresses are seen from the box: a transmitted frame goes from local to remote, a received one
  // the other way. Bit 0 of the mask stands for port 0, as in send_ui.
  void monitor_frame(const LoopLink& l, bool transmitted, uint8_t kind, const std::string& data) {
    if (!monitoring || !(mask & 1)) return;
    FrameDescriptor f;
    ax_from_text((transmitted ? l.remote : l.local).c_str(), &f.dest);
    ax_from_text((transmitted ? l.local : l.remote).c_str(), &f.source);
    for (const std::string& d : l.digis) {
      AxCall c;
      if (ax_from_text(d.c_str(), &c)) f.digis.push_back(c);
    }
    // Counted after the loop, so a digipeater whose text does not parse is neither listed nor
    // counted.
    f.repeated = static_cast<uint8_t>(transmitted ? 0 : f.digis.size());
    f.kind = kind;
    f.transmitted = transmitted;
    f.data = data;
    add_monitored(f);
  }
  void add_monitored(const FrameDescriptor& f) {
    // The oldest frame makes room, so a monitor that reads slowly loses old frames instead of
    // letting the queue grow.
    if (monitored.size() >= MONITOR_QUEUE) monitored.pop_front();
    monitored.push_back(f);
  }

  // The station (or the other box half) takes what was queued.
  void deliver(int h) {
    LoopLink* l = get(h);
    if (!l || l->queued.empty()) return;
    std::string data;
    // The queue is emptied before the state is tested: output pushed on a link that is not
    // connected is discarded, not kept for later.
    data.swap(l->queued);
    if (l->state < LS_CONNECTED) return;   // nobody listens any more
    monitor_frame(*l, true, FK_I, data);
    if (l->peer) {
      if (LoopLink* p = get(l->peer)) {
        if (p->state >= LS_CONNECTED || p->incoming) {
          // Everything queued since the last push becomes one frame for the other half, however
          // many queue calls it took.
          p->to_box.push_back(data);
          link_event(this, l->peer);
        }
      }
    } else {
      l->to_station += data;
    }
  }

  // Takes down both halves of a box-to-box link. Only the other half gets an event, and only if it
  // was still up; a caller that must wake the link's own side does so itself. Frames in to_box are
  // left alone, so the box can still read what came in before the loss.
  void drop(int h) {
    LoopLink* l = get(h);
    if (!l) return;
    l->state = LS_NOLINK;
    l->incoming = false;
    if (l->peer) {
      LoopLink* p = get(l->peer);
      if (p && p->state != LS_NOLINK) {
        p->state = LS_NOLINK;
        p->incoming = false;
        link_event(this, l->peer);
      }
    }
  }

  // Goes through the map in handle order, so the lowest waiting handle for the call comes first.
  // The link stays in LS_SETUP until accept or refuse decides.
  int incoming(int, const char* mycall) override {
    std::string call = normalized_call(mycall);
    if (call.empty()) return 0;
    for (auto& [h, l] : links)
      if (l.incoming && l.box_side && !l.dead_for_box && l.local == call) {
        l.incoming = false;   // handed out once
        return h;
      }
    return 0;
  }
  void accept(int h) override {
    if (LoopLink* l = box(h)) {
      l->state = LS_CONNECTED;
      if (l->peer)
        if (LoopLink* p = get(l->peer)) {
          // A half that has hung up in the meantime stays down. The event makes the connecting
          // side read its state again.
          if (p->state != LS_NOLINK) p->state = LS_CONNECTED;
          link_event(this, l->peer);
        }
    }
  }
  void refuse(int h) override {
    if (LoopLink* l = box(h)) {
      // Kept in the record so that loop_refused can tell a refusal from a link that ended
      // otherwise.
      l->refused = true;
      drop(h);
      l->dead_for_box = true;
    }
  }
  bool info(int h, ConnectionInfo* out) override {
    LoopLink* l = box(h);
    if (!l) return false;
    *out = ConnectionInfo{};
    out->remote = l->remote;
    out->local = l->local;
    out->digis = l->digis;
    return true;
  }
  // After a connect to a station that answers, the first call gives LS_SETUP and the second
  // LS_CONNECTED; with a silent station it is LS_SETUP, then 1.
  int state(int h) override {
    LoopLink* l = box(h);
    if (!l) return LS_NOLINK;
    if (l->answer_pending) {
      // An outgoing connect reports "setting up" once before its outcome.
      l->answer_pending = false;
      return LS_SETUP;
    }
    return l->state;
  }
  bool next_frame(int h, std::string* data) override {
    LoopLink* l = box(h);
    if (!l || l->to_box.empty()) return false;
    *data = std::move(l->to_box.front());
    l->to_box.pop_front();
    return true;
  }
  int credit(int h, int) override {
    LoopLink* l = box(h);
    return l && !l->withheld ? 1 : 0;
  }
  // Takes the whole block, whatever credit says. With 4000 bytes waiting, 100 more make 4100,
  // which reaches AUTO_PUSH, and all 4100 go out at once.
  int queue(int h, const uint8_t* data, int length) override {
    LoopLink* l = box(h);
    if (!l || length <= 0) return 0;
    l->queued.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    if (l->queued.size() >= AUTO_PUSH) deliver(h);
    return length;
  }
  void push(int h) override {
    if (box(h)) deliver(h);
  }
  void disconnect(int h) override {
    if (LoopLink* l = box(h)) {
      // Must come before drop: deliver discards output once the state is below LS_CONNECTED, and
      // the last text to the user would be lost.
      deliver(h);
      drop(h);
      l->dead_for_box = true;
    }
  }
  // Unlike disconnect this pushes nothing: output still queued never reaches the station.
  void release(int h) override {
    if (LoopLink* l = get(h)) {
      drop(h);
      l->dead_for_box = true;
    }
  }
  void set_echo(int h, bool on) override {
    if (LoopLink* l = box(h)) l->echo = on;
  }
  // Only the two calls are compared, not the digipeaters or the state. A dead link therefore still
  // occupies its pair of addresses until the box disconnects or releases it.
  int find(const char* own, const char* target) override {
    std::string o = normalized_call(own);
    std::vector<std::string> w = words(target);
    if (o.empty() || w.empty()) return 0;
    std::string t = normalized_call(w[0].c_str());
    for (auto& [h, l] : links)
      if (l.outgoing && !l.dead_for_box && l.local == o && l.remote == t) return h;
    return 0;
  }
  // A handle only means that the attempt was recorded; whether the station answered is learned
  // from state. The first word of target is the call, the others are the digipeaters in path
  // order.
  int connect(const char* own, const char* target) override {
    std::vector<std::string> w = words(target);
    std::string o = normalized_call(own);
    if (w.empty() || o.empty()) return 0;
    std::string t = normalized_call(w[0].c_str());
    if (t.empty()) return 0;
    int h = new_link();
    if (!h) return 0;
    LoopLink& l = links[h];
    l.local = o;
    l.remote = t;
    for (size_t i = 1; i < w.size(); ++i) l.digis.push_back(normalized_call(w[i].c_str()));
    l.outgoing = true;
    l.answer_pending = true;
    last_out[t] = h;
    bool own_call = false;
    for (int i = 0; i < params.mycallcount && i < 12; ++i)
      if (normalized_call(params.mycall[i]) == t) own_call = true;
    if (own_call) {
      // The box calls itself: the other half waits as an incoming connection.
      int b = new_link();
      // Without a handle for the second half the first keeps LS_NOLINK, so the caller sees the
      // connect fail.
      if (!b) return h;
      // Inserting into a std::map moves no element, so references to both halves can be held
      // together.
      LoopLink& in = links[b];
      LoopLink& out = links[h];
      in.local = t;
      in.remote = o;
      // The called side sees the path backwards: digipeaters D1 D2 of the caller become D2 D1
      // here.
      in.digis.assign(out.digis.rbegin(), out.digis.rend());
      in.incoming = true;
      in.state = LS_SETUP;
      in.peer = h;
      out.peer = b;
      out.state = LS_SETUP;
      // Handle 0, because no channel knows the new half yet; the daemon finds it through incoming.
      link_event(this, 0);
    } else {
      auto st = stations.find(t);
      // A station that was never announced counts as silent. State 1 is below LS_SETUP and does
      // not turn into a connection later.
      l.state = st != stations.end() && st->second ? LS_CONNECTED : 1;
      if (l.state == LS_CONNECTED) monitor_frame(l, true, FK_SABM, "");
    }
    return h;
  }
  bool send_ui(const FrameDescriptor& f) override {
    // Recorded whether or not a monitor runs, since loop_ui_frames reports every frame sent.
    ui_sent.push_back(f);
    // One mask bit per port: port 3 is tested with 0x0008. The & 15 keeps the shift within the 16
    // bits of the mask.
    if (monitoring && (mask & (1u << (f.port & 15)))) {
      FrameDescriptor m = f;
      m.transmitted = 1;
      add_monitored(m);
    }
    return true;
  }
  bool monitor_start(uint16_t m) override {
    monitoring = true;
    mask = m;
    return true;
  }
  // Frames already collected stay in the queue, and monitor_next still returns them.
  void monitor_stop() override { monitoring = false; }
  bool monitor_next(FrameDescriptor* out) override {
    if (monitored.empty()) return false;
    *out = std::move(monitored.front());
    monitored.pop_front();
    return true;
  }
  // drop changes records but erases none, so the loop over the map stays valid. The second half of
  // a pair is already down when its turn comes and is skipped.
  void close_all() override {
    for (auto& [h, l] : links)
      if (l.state != LS_NOLINK) drop(h);
    monitoring = false;
  }
};

LoopDriver* the_loop() {
  for (int i = 1; i < 16; ++i)
    if (LinkDriver* d = link_driver(i))
      if (auto* l = dynamic_cast<LoopDriver*>(d)) return l;
  return nullptr;
}

LoopLink* link_of(int id) {
  LoopDriver* d = the_loop();
  return d ? d->get(id) : nullptr;
}

}  // namespace

// Looks for an existing loopback backend first, so a second call returns the same slot and the
// links made so far stay reachable.
int loop_enable() {
  for (int i = 1; i < 16; ++i)
    if (LinkDriver* d = link_driver(i))
      if (dynamic_cast<LoopDriver*>(d)) return i;
  return add_link_driver(std::make_unique<LoopDriver>());
}

int loop_open(const char* from, const char* to, const char* digis) {
  LoopDriver* d = the_loop();
  if (!d) return 0;
  std::string f = normalized_call(from), t = normalized_call(to);
  if (f.empty() || t.empty()) return 0;
  int h = d->new_link();
  if (!h) return 0;
  LoopLink& l = d->links[h];
  l.remote = f;
  l.local = t;
  for (const std::string& w : words(digis)) l.digis.push_back(normalized_call(w.c_str()));
  l.incoming = true;
  l.state = LS_SETUP;
  // The link has no channel yet, so the event carries handle 0 and wakes the daemon, which takes
  // the call through incoming.
  link_event(d, 0);
  return h;
}

// Also works before the box has accepted: the bytes then wait in to_box.
void loop_write(int id, const std::string& bytes) {
  LoopDriver* d = the_loop();
  LoopLink* l = link_of(id);
  if (!l || l->state == LS_NOLINK || bytes.empty()) return;
  if (l->one_byte) {
    for (char c : bytes) l->to_box.push_back(std::string(1, c));
  } else {
    l->to_box.push_back(bytes);
  }
  // The monitor gets the bytes as one frame even with one_byte set: "abc" is three frames for the
  // box and one here.
  d->monitor_frame(*l, false, FK_I, bytes);
  link_event(d, id);
}

void loop_one_byte_frames(int id, bool on) {
  if (LoopLink* l = link_of(id)) l->one_byte = on;
}

void loop_withhold_credit(int id, bool on) {
  if (LoopLink* l = link_of(id)) {
    l->withheld = on;
    // A sender waiting for credit would not notice the change without an event.
    if (!on) link_event(the_loop(), id);
  }
}

std::string loop_take(int id) {
  LoopLink* l = link_of(id);
  if (!l) return "";
  std::string s;
  s.swap(l->to_station);
  return s;
}

std::string loop_peek(int id) {
  LoopLink* l = link_of(id);
  return l ? l->to_station : "";
}

std::string loop_queued(int id) {
  LoopLink* l = link_of(id);
  return l ? l->queued : "";
}

void loop_close(int id) {
  LoopDriver* d = the_loop();
  LoopLink* l = link_of(id);
  if (!l) return;
  d->drop(id);
  // drop tells only the other half, so the link's own channel is woken here.
  link_event(d, id);
}

int loop_state(int id) {
  LoopLink* l = link_of(id);
  return l ? l->state : LS_NOLINK;
}

bool loop_refused(int id) {
  LoopLink* l = link_of(id);
  return l && l->refused;
}

bool loop_echo(int id) {
  LoopLink* l = link_of(id);
  // An unknown id reports the normal state, echo on.
  return !l || l->echo;
}

std::string loop_local(int id) {
  LoopLink* l = link_of(id);
  return l ? l->local : "";
}

std::string loop_remote(int id) {
  LoopLink* l = link_of(id);
  return l ? l->remote : "";
}

// The answer is looked up when a connect is made; changing it later leaves existing links as they
// are.
void loop_station(const char* call, bool answer) {
  if (LoopDriver* d = the_loop()) d->stations[normalized_call(call)] = answer;
}

int loop_last_outgoing(const char* call) {
  LoopDriver* d = the_loop();
  if (!d) return 0;
  auto it = d->last_out.find(normalized_call(call));
  return it == d->last_out.end() ? 0 : it->second;
}

// Marked as outgoing so that find reports the address pair as taken. No setup phase is played:
// state gives the final value at once.
int loop_hold(const char* own, const char* target, bool alive) {
  LoopDriver* d = the_loop();
  if (!d) return 0;
  int h = d->new_link();
  if (!h) return 0;
  LoopLink& l = d->links[h];
  l.local = normalized_call(own);
  l.remote = normalized_call(target);
  l.outgoing = true;
  l.state = alive ? LS_CONNECTED : 1;
  return h;
}

std::vector<FrameDescriptor> loop_ui_frames() {
  LoopDriver* d = the_loop();
  return d ? d->ui_sent : std::vector<FrameDescriptor>{};
}

// Dropped while no monitor runs; the port mask is not applied to injected frames.
void loop_inject_monitor(const FrameDescriptor& frame) {
  if (LoopDriver* d = the_loop())
    if (d->monitoring) d->add_monitored(frame);
}

bool loop_monitor_active() {
  LoopDriver* d = the_loop();
  return d && d->monitoring;
}

uint16_t loop_monitor_mask() {
  LoopDriver* d = the_loop();
  return d ? d->mask : 0;
}

}  // namespace qb
