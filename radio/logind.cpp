// The link adapter: channel table, the link daemon, outgoing connects, the
// byte device of a channel and the shutdown of all links.
#include "radio/logind.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/trace.h"
#include "platform/terminal.h"
#include "session/login.h"

namespace qb {

namespace {

struct LinkChannel {
  uint16_t credit = 0;
  int handle = 0;
  uint8_t state = CH_FREE;
  uint8_t output_pending = 0;
  size_t read_pos = 0;
  std::string frame;            // the received frame being consumed
  ConnectionInfo info;          // of an incoming connection, for its session
  int owner = NO_TASK;          // a second link of a task (makeconn_extra): its task
};

LinkChannel chan[LINK_CHANNELS];
bool driver_present = false;
int daemon_task = NO_TASK;
struct SessionLayerStart : SessionStart {
  void run(char* parameter) override { session_entry(parameter); }
};
SessionLayerStart layer_start;
SessionStart* start_sessions = &layer_start;

// Kills a bound task whose link went away while it waits for input: the
// daemon does it within a round; this is the bound on the wait.
constexpr int LOSS_WAITS = 8;

class ChannelDevice : public LinkDevice {
 public:
  int channel = 0;

  int send_bytes(const uint8_t* data, int length) override {
    LinkChannel& c = chan[channel];
    if (!usable(c) || length <= 0) return 0;
    int n = length < c.credit ? length : c.credit;
    if (n <= 0) return 0;
    int taken = drv_queue(c.handle, data, n);
    if (taken > 0) {
      c.credit = static_cast<uint16_t>(c.credit - taken);
      c.output_pending = 1;
    }
    return taken > 0 ? taken : 0;
  }
  void push() override {
    LinkChannel& c = chan[channel];
    c.output_pending = 0;
    c.credit = 0;
    if (usable(c)) drv_push(c.handle);
  }
  int receive_byte() override {
    LinkChannel& c = chan[channel];
    for (;;) {
      if (c.read_pos < c.frame.size()) return static_cast<uint8_t>(c.frame[c.read_pos++]);
      c.frame.clear();
      c.read_pos = 0;
      if (!c.handle || !drv_next_frame(c.handle, &c.frame)) break;
    }
    if (c.state == CH_BOUND && drv_state(c.handle) < LS_SETUP) lost_while_waiting();
    return -1;
  }
  int credit() override {
    LinkChannel& c = chan[channel];
    if (!usable(c)) return 0;
    if (c.credit == 0 && drv_credit(c.handle, LINK_CREDIT)) c.credit = LINK_CREDIT;
    return c.credit;
  }
  bool connected() override {
    LinkChannel& c = chan[channel];
    return usable(c) && drv_state(c.handle) >= LS_CONNECTED;
  }

 private:
  static bool usable(const LinkChannel& c) {
    return c.handle && (c.state == CH_OWNED || c.state == CH_BOUND);
  }
  // The bound task's link is gone and everything received has been read:
  // nothing more will come, and an end of line must not be made up. The task
  // is ended by the daemon (or here, should the daemon not run).
  void lost_while_waiting() {
    TaskSlot* me = current;
    if (!me || me->channel != channel || in_nowait_context()) return;
    for (int i = 0; i < LOSS_WAITS; ++i) {
      if (daemon_task != NO_TASK) wake_task(daemon_task);
      sleep_ms(242);
    }
    kill_self();
  }
};

ChannelDevice devices[LINK_CHANNELS];

void clear_entry(int j) {
  chan[j] = LinkChannel{};
  register_link_device(j, nullptr);
}

void attach_device(int j) {
  devices[j].channel = j;
  register_link_device(j, &devices[j]);
}

// The task bound to a channel, or null.
TaskSlot* channel_task(int j) {
  for (TaskSlot* t : task_table)
    if (t && t->channel == j) return t;
  return nullptr;
}


// Kernel hook: the task of a channel ended (or was killed) and releases it.
void channel_released(int j) {
  if (j < LINK_FIRST_CHANNEL || j > LINK_LAST_CHANNEL) return;
  LinkChannel& c = chan[j];
  if (c.state != CH_FREE && c.handle) {
    drv_disconnect(c.handle);
    drv_release(c.handle);
  }
  clear_entry(j);
}

bool task_alive(int id) {
  for (TaskSlot* t : task_table)
    if (t && t->id == id) return true;
  return false;
}

void sysop_bell() {
  if (params.sysopbell && terminal_is_open()) terminal_beep();
}

bool handle_in_use(int h) {
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j)
    if (chan[j].state != CH_FREE && chan[j].handle == h) return true;
  return false;
}

std::string upper(const char* s) {
  std::string r = s ? s : "";
  for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return r;
}

// The next own call of the SSID choice: "CALL-n" -> "CALL-(n+1 mod 16)",
// "CALL" -> "CALL-1".
std::string next_ssid(const std::string& call) {
  size_t dash = call.rfind('-');
  if (dash == std::string::npos) return call + "-1";
  int n = std::atoi(call.c_str() + dash + 1);
  return call.substr(0, dash) + "-" + std::to_string((n + 1) % 16);
}

void copy_field(char* dst, size_t size, const std::string& src) {
  std::snprintf(dst, size, "%s", src.c_str());
}

// The function of every connection task: fills in what the session needs
// to know about its link, then runs the session.
void link_user_task(char* parameter) {
  note_function("link_user_task");
  TaskSlot* me = current;
  int j = me->channel;
  if (j >= LINK_FIRST_CHANNEL && j <= LINK_LAST_CHANNEL) {
    const ConnectionInfo& info = chan[j].info;
    const std::string last = info.digis.empty() ? "" : info.digis.back();
    const std::string first = info.digis.empty() ? "" : info.digis.front();
    if (SessionContext* s = me->session) {
      s->origin = info.console ? Origin::Console : info.network ? Origin::Network : Origin::Radio;
      copy_field(s->uplink, sizeof s->uplink, info.network || info.console ? info.uplink : last);
      copy_field(s->peer_address, sizeof s->peer_address, info.peer_address);
      copy_field(s->mycall, sizeof s->mycall, info.local);
    }
    copy_field(me->digi, sizeof me->digi, first);
  }
  start_sessions->run(parameter);
}

// A connection the box has no room for is told so and closed.
void refuse_waiting(int h, const char* why) {
  ConnectionInfo info;
  std::string who = drv_info(h, &info) ? (info.remote.empty() ? info.peer_address : info.remote) : "";
  emit_trace(1, "logind", "%s refused: %s", who.c_str(), why);
  drv_refuse(h);
}

void accept_waiting(int j, int h) {
  ConnectionInfo info;
  if (!drv_info(h, &info)) {
    drv_refuse(h);
    return;
  }
  if (free_task_slots() == 0) {
    refuse_waiting(h, "task table full");
    return;
  }
  std::string text = info.remote;
  if (!info.digis.empty()) text += " " + info.digis.back() + " " + info.digis.front();
  drv_accept(h);
  if (drv_state(h) <= 1 || handle_in_use(h)) {
    if (!handle_in_use(h)) drv_release(h);
    return;
  }
  clear_entry(j);
  LinkChannel& c = chan[j];
  c.handle = h;
  c.state = CH_BOUND;
  c.info = info;
  attach_device(j);
  int id = create_task(TF_SESSION, j, link_user_task, text.c_str());
  if (id <= 0 && !channel_task(j)) {
    emit_trace(2, "logind", "no task for %s", text.empty() ? info.peer_address.c_str() : text.c_str());
    clear_entry(j);
    drv_refuse(h);
  }
}

// Frees the entry of a channel that makeconn set up, should its task be
// killed while it waits.
struct ConnectingGuard {
  int j;
  bool done = false;
  ~ConnectingGuard() {
    if (done || chan[j].state != CH_CONNECTING) return;
    if (chan[j].handle) {
      drv_disconnect(chan[j].handle);
      drv_release(chan[j].handle);
    }
    clear_entry(j);
  }
};

bool links_in_use() {
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j)
    if (chan[j].state != CH_FREE) return true;
  return false;
}

bool network_only() {
  for (int i = 1; i < 16; ++i)
    if (LinkDriver* d = link_driver(i))
      if (std::strcmp(d->name(), "tcp") != 0 && std::strcmp(d->name(), "console") != 0) return false;
  return true;
}

void exit_handler() {
  drv_monitor_stop();
  drv_close_all();
}

}  // namespace

void logind_link_event(int handle) {
  if (handle) {
    for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j)
      if (chan[j].handle == handle && chan[j].state != CH_FREE) {
        if (TaskSlot* t = channel_task(j)) wake_task(t->id);
        break;
      }
  }
  if (daemon_task != NO_TASK) wake_task(daemon_task);
}

SessionStart& session_layer_start() { return layer_start; }
void set_session_start(SessionStart& start) { start_sessions = &start; }

int init_tnc() {
  note_function("init_tnc");
  if (link_driver_count() == 0) {
    driver_present = false;
    return 0;
  }
  static bool registered = false;
  if (!registered) {
    std::atexit(exit_handler);
    registered = true;
  }
  for (int j = 0; j < LINK_CHANNELS; ++j) clear_entry(j);
  driver_present = true;
  emit_trace(0, "init_tnc", "Links %s", link_drivers_text().c_str());
  return LINK_DAEMON_CHANNELS;
}

void logind_round() {
  int i = 0;
  int count = params.mycallcount > 12 ? 12 : params.mycallcount;
  // Without any call the network links are still served (for the box's
  // first call, which is not set yet).
  int asks = count ? count : 1;
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j) {
    LinkChannel& c = chan[j];
    if (c.state == CH_OWNED && c.owner != NO_TASK && !task_alive(c.owner)) {
      // The task that held this second link is gone.
      link_close(j);
    } else if (c.state == CH_OWNED) {
      if (drv_state(c.handle) < LS_SETUP) {
        drv_release(c.handle);
        clear_entry(j);
        taskport(j);
      }
    } else if (c.state == CH_BOUND) {
      if (drv_state(c.handle) < LS_SETUP) {
        drv_release(c.handle);
        clear_entry(j);
        kill_channel_task(j);
        sysop_bell();
      }
    } else if (c.state == CH_FREE && i < asks) {
      int h = drv_incoming(i, count ? params.mycall[i] : "");
      if (!h) {
        ++i;
        continue;
      }
      accept_waiting(j, h);
    }
  }
  // Every channel is taken: what still waits is refused, never left hanging.
  for (; i < asks; ++i)
    while (int h = drv_incoming(i, count ? params.mycall[i] : "")) refuse_waiting(h, "all channels in use");
}

void logind_serve() {
  daemon_task = current_task;
  if (!init_tnc()) {
    // Without a backend there is nothing to serve; the daemon still ends the
    // program in order when the shutdown comes.
    emit_trace(0, "logind", "l2 absent");
    while (!shutdown_flag) sleep_ms(242);
    return;
  }
  create_task(TF_JOB, 0, l2sim, "l2sim");
  while (!shutdown_flag) {
    logind_round();
    // Every backend tells a new connection, input and a loss (which wakes
    // the daemon); only the timers of radio links under way need the short
    // beat of the rounds.
    sleep_ms(network_only() || !links_in_use() ? 1000 : 66);
  }
}

void logind(char*) {
  note_function("logind");
  logind_serve();
  logind_shutdown();
}

void logind_stop_links() {
  note_function("logind_shutdown");
  static const char goodbye[] = "\r*SYSTEM*: Mailbox shutdown.\r";
  // Radio links need time for the goodbye and the disconnect to go out; a
  // network link's output is written out when its socket is closed.
  bool radio = false;
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j) {
    LinkChannel& c = chan[j];
    if ((c.state == CH_OWNED || c.state == CH_BOUND) && drv_state(c.handle) >= LS_CONNECTED) {
      drv_queue(c.handle, reinterpret_cast<const uint8_t*>(goodbye), static_cast<int>(sizeof goodbye - 1));
      drv_push(c.handle);
    }
    if (c.state != CH_FREE && !c.info.network && !c.info.console) radio = true;
  }
  emit_trace(1, "logind", "stop V%s %s (%s)", QB_VERSION, platform_name(), shutdown_reason ? shutdown_reason : "");
  if (radio) sleep_ms(447);
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j) {
    uint8_t st = chan[j].state;
    if (st == CH_OWNED || st == CH_BOUND || st == CH_DISCONNECTING) kill_channel_task(j);
  }
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j) link_close(j);
  if (radio) sleep_ms(347);
  daemon_task = NO_TASK;
}

void logind_shutdown() {
  logind_stop_links();
  exit_flag = 1;
}

namespace {

// The outgoing connect; bind: the channel becomes the task's own (else it
// is a second link of the task). Returns the channel, 0 on failure.
int connect_channel(const char* owncall, const char* target_text, bool bind) {
  std::string own = upper(owncall), target = upper(target_text);
  if (!driver_present || !current) return 0;
  for (int tries = 0;;) {
    int h = drv_find(own.c_str(), target.c_str());
    if (!h) break;
    emit_trace(0, "incssid", "%s>%s", own.c_str(), target.c_str());
    if (++tries >= 16) return 0;
    if (drv_state(h) < LS_SETUP) {
      drv_release(h);
      break;
    }
    own = next_ssid(own);
  }
  if (bind && current->channel) {
    emit_trace(2, "makeconn", "port busy");
    return 0;
  }
  int j = 2;
  while (j <= LINK_LAST_CHANNEL && chan[j].state != CH_FREE) ++j;
  if (j > LINK_LAST_CHANNEL) {
    emit_trace(0, "makeconn", "no port");
    return 0;
  }
  clear_entry(j);
  chan[j].state = CH_CONNECTING;
  ConnectingGuard guard{j};
  int h = drv_connect(own.c_str(), target.c_str());
  chan[j].handle = h;
  while (chan[j].state == CH_CONNECTING) {
    int st = h ? drv_state(h) : LS_NOLINK;
    if (st < LS_SETUP) {
      if (h) drv_release(h);
      clear_entry(j);
      emit_trace(0, "makeconn", "fail %s", target.c_str());
      break;
    }
    if (st < LS_CONNECTED) {
      sleep_ms(245);
      if (chan[j].state == CH_CONNECTING && current->session && check_abort()) {
        drv_disconnect(h);
        drv_release(h);
        clear_entry(j);
        guard.done = true;
        return 0;
      }
      continue;
    }
    if (bind) current->channel = static_cast<uint16_t>(j);
    else chan[j].owner = current_task;
    chan[j].state = CH_OWNED;
    attach_device(j);
    emit_trace(0, "makeconn", "ok %s", target.c_str());
  }
  guard.done = true;
  if (chan[j].state != CH_OWNED) return 0;
  if (bind && current->channel != j) return 0;
  return j;
}

}  // namespace

bool makeconn(const char* owncall, const char* target_text) {
  note_function("makeconn");
  return connect_channel(owncall, target_text, true) != 0;
}

int makeconn_extra(const char* owncall, const char* target_text) {
  note_function("makeconn");
  return connect_channel(owncall, target_text, false);
}

void link_close_wait(int j) {
  if (j < LINK_FIRST_CHANNEL || j > LINK_LAST_CHANNEL) return;
  LinkChannel& c = chan[j];
  if (c.state == CH_FREE || !c.handle) return;
  if (c.output_pending) drv_push(c.handle);
  drv_disconnect(c.handle);
  c.state = CH_DISCONNECTING;
  while (drv_state(c.handle) >= LS_SETUP && !in_nowait_context()) sleep_ms(244);
  link_close(j);
}

void link_bindio() {
  TaskSlot* me = current;
  if (!me || !me->channel) return;
  me->input_device = me->output_device = DEV_LINK;
  if (chan[me->channel].state == CH_OWNED) chan[me->channel].state = CH_BOUND;
}

void link_close(int j) {
  if (j < LINK_FIRST_CHANNEL || j > LINK_LAST_CHANNEL) return;
  LinkChannel& c = chan[j];
  if (c.state == CH_FREE) return;
  if (c.handle) {
    drv_disconnect(c.handle);
    drv_release(c.handle);
  }
  clear_entry(j);
}

void link_disconnect(int wait) {
  TaskSlot* me = current;
  if (!me || !me->channel) return;
  int j = me->channel;
  if (j < LINK_FIRST_CHANNEL || j > LINK_LAST_CHANNEL) return;
  LinkChannel& c = chan[j];
  if (c.state == CH_FREE || !c.handle) {
    clear_entry(j);
    me->channel = 0;
    me->input_device = me->output_device = DEV_NONE;
    return;
  }
  if (c.output_pending) drv_push(c.handle);
  drv_disconnect(c.handle);
  c.state = CH_DISCONNECTING;
  if (!wait) return;   // released when the task ends
  while (drv_state(c.handle) >= LS_SETUP && !in_nowait_context()) sleep_ms(244);
  drv_release(c.handle);
  clear_entry(j);
  me->channel = 0;
  me->input_device = me->output_device = DEV_NONE;
}

std::string link_localcall() {
  TaskSlot* me = current;
  if (!me || me->channel < LINK_FIRST_CHANNEL || me->channel > LINK_LAST_CHANNEL) return "";
  LinkChannel& c = chan[me->channel];
  if (c.state == CH_FREE || !c.handle) return "";
  ConnectionInfo info;
  if (!drv_info(c.handle, &info)) return "";
  return info.local;
}

void link_echo(int on) {
  TaskSlot* me = current;
  if (!me || me->channel < LINK_FIRST_CHANNEL || me->channel > LINK_LAST_CHANNEL) return;
  LinkChannel& c = chan[me->channel];
  if (c.state != CH_FREE && c.handle) drv_set_echo(c.handle, on != 0);
}

void link_transparent(int on) {
  TaskSlot* me = current;
  if (!me || me->channel < LINK_FIRST_CHANNEL || me->channel > LINK_LAST_CHANNEL) return;
  LinkChannel& c = chan[me->channel];
  if (c.state != CH_FREE && c.handle) drv_set_transparent(c.handle, on);
}

bool link_lost() {
  TaskSlot* me = current;
  if (!me || me->channel < LINK_FIRST_CHANNEL || me->channel > LINK_LAST_CHANNEL) return true;
  LinkChannel& c = chan[me->channel];
  return c.state == CH_FREE || !c.handle || drv_state(c.handle) < LS_CONNECTED;
}

bool send_ui(const char* destination, const char* data) {
  note_function("send_ui");
  if (!driver_present) return false;
  std::istringstream in(destination ? destination : "");
  std::string w;
  FrameDescriptor f;
  if (!(in >> w) || !ax_from_text(w.c_str(), &f.dest)) return false;
  while (in >> w) {
    AxCall c;
    if (ax_from_text(w.c_str(), &c) && f.digis.size() < 8) f.digis.push_back(c);
  }
  const char* own = params.mycallcount ? params.mycall[0] : params.boxcall;
  if (!ax_from_text(own, &f.source)) ax_from_text("NOCALL", &f.source);
  f.pid = 0xF0;
  f.port = 0;
  f.kind = FK_UI;
  f.command = 1;
  f.transmitted = 1;
  f.data = data ? data : "";
  return drv_send_ui(f);
}

void link_pause_all() {
  for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j)
    if (chan[j].state != CH_FREE && chan[j].handle) drv_pause(chan[j].handle);
}

std::string link_version() {
  if (!driver_present) return "-\n";
  return link_drivers_text() + "\n";
}

int link_channel_state(int j) {
  if (j < 0 || j >= LINK_CHANNELS) return CH_FREE;
  return chan[j].state;
}

int link_channel_handle(int j) {
  if (j < 0 || j >= LINK_CHANNELS) return 0;
  return chan[j].handle;
}

LinkBuffers& radio_link_buffers() {
  // The link table's free channels stand for the driver's free buffers.
  class Buffers : public LinkBuffers {
   public:
    int free_buffers() override {
      if (!driver_present) return 0;
      int n = 0;
      for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j)
        if (chan[j].state == CH_FREE) n++;
      return n;
    }
  };
  static Buffers buffers;
  return buffers;
}

LinkService& radio_link_service() {
  class Radio : public LinkService {
   public:
    int connect(const char* own, const char* target) override { return makeconn(own, target); }
    void disconnect(int wait) override { link_disconnect(wait); }
    int connect_onward(const char* own, const char* target) override { return makeconn_extra(own, target); }
    void close_onward(int channel) override { link_close_wait(channel); }
    void echo(int on) override { link_echo(on); }
    void transparent(int on) override { link_transparent(on); }
    std::string version() override {
      std::string v = link_version();
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
      return v;
    }
  };
  static Radio service;
  return service;
}

void link_channel_released(int channel) { channel_released(channel); }

}  // namespace qb
