// The packet-driver layer: backend table, handle mapping, callsign forms.
#include "radio/driver.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "radio/logind.h"

namespace qb {

namespace {

constexpr int MAX_DRIVERS = 16;   // slots 1..15
constexpr int LOCAL_BITS = 12;
constexpr int LOCAL_MASK = (1 << LOCAL_BITS) - 1;

std::unique_ptr<LinkDriver> drivers[MAX_DRIVERS];
int monitor_turn = 1;

LinkDriver* of(int h, int* local) {
  int slot = (h >> LOCAL_BITS) & 0xF;
  *local = h & LOCAL_MASK;
  if (slot <= 0 || !drivers[slot] || *local == 0) return nullptr;
  return drivers[slot].get();
}

int global(int slot, int local) {
  if (local <= 0 || local > LOCAL_MASK) return 0;
  return (slot << LOCAL_BITS) | local;
}

int slot_of(const LinkDriver* d) {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i].get() == d) return i;
  return 0;
}

}  // namespace


bool ax_from_text(const char* text, AxCall* out) {
  AxCall c;
  if (!text) return false;
  while (*text == ' ') ++text;
  int n = 0;
  const char* p = text;
  while (*p && *p != '-' && *p != ' ') {
    if (n < 6) c.b[n++] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(*p)));
    ++p;
  }
  if (n == 0) return false;
  int ssid = 0;
  if (*p == '-') {
    ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    ssid = std::atoi(p);
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (ssid > 15) return false;
  }
  if (*p && *p != ' ') return false;
  c.b[6] = static_cast<uint8_t>(ssid & 0x0F);
  *out = c;
  return true;
}

std::string ax_text(const AxCall& c) {
  std::string s;
  for (int i = 0; i < 6; ++i) {
    uint8_t ch = c.b[i];
    if (ch == ' ' || ch == ',') continue;
    if (ch < 32) {
      s += '^';
      s += static_cast<char>(ch + 64);
    } else {
      s += static_cast<char>(ch);
    }
  }
  int ssid = c.b[6] & 0x0F;
  if (ssid) s += "-" + std::to_string(ssid);
  return s;
}

std::string normalized_call(const char* text) {
  AxCall c;
  if (!ax_from_text(text, &c)) return "";
  return ax_text(c);
}

int add_link_driver(std::unique_ptr<LinkDriver> driver) {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (!drivers[i]) {
      drivers[i] = std::move(driver);
      return i;
    }
  return 0;
}

LinkDriver* link_driver(int slot) {
  if (slot <= 0 || slot >= MAX_DRIVERS) return nullptr;
  return drivers[slot].get();
}

void remove_link_drivers() {
  for (auto& d : drivers) d.reset();
}

int link_driver_count() {
  int n = 0;
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) ++n;
  return n;
}

std::string link_drivers_text() {
  std::string s;
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) {
      if (!s.empty()) s += ", ";
      s += drivers[i]->version();
    }
  return s;
}

void link_event(const LinkDriver* driver, int local_handle) {
  int slot = slot_of(driver);
  if (!slot) return;
  logind_link_event(local_handle ? global(slot, local_handle) : 0);
}

int drv_incoming(int index, const char* mycall) {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) {
      int h = drivers[i]->incoming(index, mycall);
      if (h) return global(i, h);
    }
  return 0;
}

#define QB_DRV_CALL(h, expr, none) \
  int local;                       \
  LinkDriver* d = of(h, &local);   \
  if (!d) return none;             \
  return expr

void drv_accept(int h) { QB_DRV_CALL(h, d->accept(local), ); }
void drv_refuse(int h) { QB_DRV_CALL(h, d->refuse(local), ); }
bool drv_info(int h, ConnectionInfo* out) { QB_DRV_CALL(h, d->info(local, out), false); }
int drv_state(int h) { QB_DRV_CALL(h, d->state(local), LS_NOLINK); }
bool drv_next_frame(int h, std::string* data) { QB_DRV_CALL(h, d->next_frame(local, data), false); }
int drv_credit(int h, int bytes) { QB_DRV_CALL(h, d->credit(local, bytes), 0); }
int drv_queue(int h, const uint8_t* data, int length) { QB_DRV_CALL(h, d->queue(local, data, length), 0); }
void drv_push(int h) { QB_DRV_CALL(h, d->push(local), ); }
void drv_disconnect(int h) { QB_DRV_CALL(h, d->disconnect(local), ); }
void drv_release(int h) { QB_DRV_CALL(h, d->release(local), ); }
void drv_pause(int h) { QB_DRV_CALL(h, d->pause(local), ); }
void drv_set_echo(int h, bool on) { QB_DRV_CALL(h, d->set_echo(local, on), ); }
void drv_set_transparent(int h, int on) { QB_DRV_CALL(h, d->set_transparent(local, on), ); }

#undef QB_DRV_CALL

int drv_find(const char* own, const char* target) {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) {
      int h = drivers[i]->find(own, target);
      if (h) return global(i, h);
    }
  return 0;
}

int drv_connect(const char* own, const char* target) {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) {
      int h = drivers[i]->connect(own, target);
      if (h) return global(i, h);
    }
  return 0;
}

bool drv_send_ui(const FrameDescriptor& f) {
  bool sent = false;
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i] && drivers[i]->send_ui(f)) sent = true;
  return sent;
}

bool drv_monitor_start(uint16_t mask) {
  bool started = false;
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i] && drivers[i]->monitor_start(mask)) started = true;
  return started;
}

void drv_monitor_stop() {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) drivers[i]->monitor_stop();
}

bool drv_monitor_next(FrameDescriptor* out) {
  // Takes the backends in turn so that a busy one cannot hide the others.
  for (int k = 0; k < MAX_DRIVERS - 1; ++k) {
    int i = 1 + (monitor_turn - 1 + k) % (MAX_DRIVERS - 1);
    if (drivers[i] && drivers[i]->monitor_next(out)) {
      monitor_turn = 1 + i % (MAX_DRIVERS - 1);
      return true;
    }
  }
  return false;
}

void drv_close_all() {
  for (int i = 1; i < MAX_DRIVERS; ++i)
    if (drivers[i]) drivers[i]->close_all();
}

}  // namespace qb
