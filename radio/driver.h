// The packet-driver layer: the calls the link adapter relies on, with
// backends behind them (the TCP/telnet listener, the in-process loopback,
// later an AX.25 engine). Each backend keeps its own connection handles; the
// layer hands out 16-bit handles whose top four bits name the backend.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qb {

// Connection states as the driver reports them: 0 or 1 no link, 2 to 4
// setting up, 5 and more connected.
inline constexpr int LS_NOLINK = 0;
inline constexpr int LS_SETUP = 2;
inline constexpr int LS_CONNECTED = 5;

// Credit the link adapter asks for at a time.
inline constexpr int LINK_CREDIT = 256;

// A callsign as it travels in frames: 6 characters blank padded, then a byte
// with the SSID in its low 4 bits.
struct AxCall {
  uint8_t b[7] = {' ', ' ', ' ', ' ', ' ', ' ', 0};
};
// "CALL-N" (SSID 0 gives "CALL"); characters beyond 6 are cut. False for an
// empty call or a bad SSID.
bool ax_from_text(const char* text, AxCall* out);
// The display form: the 6 characters without blanks and commas (a control
// character c as "^" and c + 64), then "-SSID" when it is not 0.
std::string ax_text(const AxCall& c);
// Upper-cased "CALL" or "CALL-N" with "-0" dropped; empty for a bad call.
std::string normalized_call(const char* text);

// Frame kinds of a frame descriptor.
enum FrameKind : uint8_t {
  FK_I = 1, FK_RR = 2, FK_RNR = 3, FK_REJ = 4, FK_SABM = 5, FK_DISC = 6, FK_DM = 7, FK_UA = 8,
  FK_FRMR = 9, FK_UI = 10
};

// One frame as sent (UI) or monitored.
struct FrameDescriptor {
  AxCall dest, source;
  std::vector<AxCall> digis;    // in path order (at most 8)
  uint8_t repeated = 0;         // digipeaters that have repeated the frame
  uint8_t port = 0;
  uint8_t pid = 0xF0;
  uint8_t kind = FK_UI;
  uint8_t command = 1;          // 1 command, 0 response
  uint8_t poll = 0;             // poll/final bit
  uint8_t nr = 0, ns = 0;
  uint8_t dama = 0;
  uint8_t transmitted = 0;      // 1 sent by this station, 0 received
  std::string data;
};

// What the driver knows about a connection.
struct ConnectionInfo {
  std::string remote;           // the remote call; empty on a network link before login
  std::string local;            // the box call it connected to
  std::vector<std::string> digis;   // in path order
  std::string uplink;           // "TCP/IP" for network links, empty for radio
  std::string peer_address;     // "address:port" for network links
  bool network = false;
  bool console = false;         // the sysop console socket of the box (its own account only)
};

// One backend. Handles are the backend's own (1..4095); every call with an
// unknown handle is harmless (state LS_NOLINK, nothing received).
class LinkDriver {
 public:
  virtual ~LinkDriver() = default;
  virtual const char* name() const = 0;
  // Text for the version line and the start-up log ("tcp 127.0.0.1:8023").
  virtual std::string version() const = 0;
  // A waiting incoming connection for mycall entry index (call text), 0 none.
  virtual int incoming(int index, const char* mycall) = 0;
  virtual void accept(int h) = 0;
  virtual void refuse(int h) = 0;
  virtual bool info(int h, ConnectionInfo* out) = 0;
  virtual int state(int h) = 0;
  // The next received frame (its data); false when none is waiting.
  virtual bool next_frame(int h, std::string* data) = 0;
  // Nonzero when bytes more may be queued now.
  virtual int credit(int h, int bytes) = 0;
  // Queues bytes; returns how many were taken.
  virtual int queue(int h, const uint8_t* data, int length) = 0;
  // Sends what is queued now.
  virtual void push(int h) = 0;
  // Ends the connection (queued output still goes out); the handle is
  // forgotten once the link is down.
  virtual void disconnect(int h) = 0;
  // Forgets a dead link.
  virtual void release(int h) = 0;
  // Sent to every active connection before an external program runs.
  virtual void pause(int) {}
  // Echo of the remote side's input: on = the remote echoes itself (normal),
  // off = nothing is shown while the user types (a password).
  virtual void set_echo(int, bool) {}
  // On while a file transfer runs: every byte value passes unchanged in both
  // directions (a backend that translates line ends or escapes stops doing
  // so, apart from what its own framing needs). Links that are always
  // transparent ignore it. on 2: the same for a box's forward, without
  // telnet option talk (boxes take the options for data or answer them
  // wrongly).
  virtual void set_transparent(int, int) {}
  // Outgoing connections: an existing one with these addresses, or a new one
  // (target: call and digipeaters separated by blanks). 0 = none / cannot.
  virtual int find(const char*, const char*) { return 0; }
  virtual int connect(const char*, const char*) { return 0; }
  // Unconnected frame; true when sent.
  virtual bool send_ui(const FrameDescriptor&) { return false; }
  // Frame monitor: start with a port mask (true when it runs), stop, next frame.
  virtual bool monitor_start(uint16_t) { return false; }
  virtual void monitor_stop() {}
  virtual bool monitor_next(FrameDescriptor*) { return false; }
  // At program exit: close everything.
  virtual void close_all() {}
};

// ---------------------------------------------------------------------------
// Backends. add_link_driver takes ownership; returns the backend's slot
// (1..15) or 0 when the table is full.
int add_link_driver(std::unique_ptr<LinkDriver> driver);
LinkDriver* link_driver(int slot);
// Removes every backend (tests).
void remove_link_drivers();
int link_driver_count();
// The names and versions of the active backends ("tcp 127.0.0.1:8023, loop").
std::string link_drivers_text();

// Backends report a change on a connection (data, credit, disconnect) or a
// new incoming connection; the link adapter (logind_link_event) wakes
// whoever waits for it.
void link_event(const LinkDriver* driver, int local_handle);

// ---------------------------------------------------------------------------
// The layer's calls on layer handles.
int drv_incoming(int index, const char* mycall);   // tries every backend
void drv_accept(int h);
void drv_refuse(int h);
bool drv_info(int h, ConnectionInfo* out);
int drv_state(int h);
bool drv_next_frame(int h, std::string* data);
int drv_credit(int h, int bytes);
int drv_queue(int h, const uint8_t* data, int length);
void drv_push(int h);
void drv_disconnect(int h);
void drv_release(int h);
void drv_pause(int h);
void drv_set_echo(int h, bool on);
void drv_set_transparent(int h, int on);
int drv_find(const char* own, const char* target);
int drv_connect(const char* own, const char* target);   // first backend that can
[[nodiscard]] bool drv_send_ui(const FrameDescriptor& f);   // every backend; true when one sent it
[[nodiscard]] bool drv_monitor_start(uint16_t mask);        // true when a backend monitors
void drv_monitor_stop();
bool drv_monitor_next(FrameDescriptor* out);
void drv_close_all();

// ---------------------------------------------------------------------------
// The TCP/telnet backend (radio/tcp.cpp).
struct TcpLimits {
  int max_connections = 20;   // all network connections at once
  int per_address = 4;        // from one peer address
};
// Opens the listener; returns the backend's slot or 0 (traced).
int tcp_driver_start(const std::string& address, int port, const TcpLimits& limits);
// The port the listener is bound to (after tcp_driver_start with port 0).
int tcp_driver_port();
// The sysop console: the same backend on a local socket (mode 0600) whose
// connections are console sessions; only the box's own account (and root)
// may connect. Returns the backend's slot or 0 (traced).
int console_driver_start(const std::string& path);

}  // namespace qb
