// The link adapter: binds tasks to connections of the packet-driver layer
// (radio/driver.h). A table of link channels, the link daemon "logind" that
// accepts incoming connections on the box's calls and starts a session task
// for each, outgoing connects with a free SSID, the byte device of a channel
// for the session input and output, unconnected frames, the frame monitor
// "l2sim" and the TNC command. At shutdown the daemon says goodbye to every
// user, ends the channel tasks and lets the program end.
#pragma once
#include <cstdint>
#include <string>

#include "config/sessionio.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "radio/driver.h"

namespace qb {

// Channels 1..240 are used; the daemon is told 241.
inline constexpr int LINK_FIRST_CHANNEL = 1;
inline constexpr int LINK_LAST_CHANNEL = 240;
inline constexpr int LINK_DAEMON_CHANNELS = 241;
static_assert(LINK_DAEMON_CHANNELS < LINK_CHANNELS, "the session I/O layer knows every channel");

// Link sessions the tables hold at once: a channel and a task each.
inline constexpr int LINK_SESSIONS_MAX =
    LINK_LAST_CHANNEL - LINK_FIRST_CHANNEL + 1 < MAX_TASKS - SYSTEM_TASKS
        ? LINK_LAST_CHANNEL - LINK_FIRST_CHANNEL + 1
        : MAX_TASKS - SYSTEM_TASKS;

// Channel states.
enum ChannelState : uint8_t {
  CH_FREE = 0,
  CH_CONNECTING = 2,     // makeconn waits for the link
  CH_OWNED = 3,          // connected, owned by the task that made it (loss detaches it)
  CH_BOUND = 4,          // bound to the task's input and output (loss kills the task)
  CH_DISCONNECTING = 5,
};

// ---------------------------------------------------------------------------
// Session tasks. The function of every task the daemon creates for a new
// connection; its parameter is the login text: the remote call and, when
// digipeaters were used, a blank, the last digipeater, a blank and the first
// one ("" for a network link, which has no call yet). Before it runs, the
// session's origin (Radio or Network), uplink ("TCP/IP" for network links,
// else the last digipeater), peer_address ("address:port"), mycall (the
// box call that was connected) and the task's digi are filled in. The
// session layer's session_entry runs them, unless a test runs a session of
// its own there.
struct SessionStart {
  virtual ~SessionStart() = default;
  virtual void run(char* parameter) = 0;
};
SessionStart& session_layer_start();   // session_entry of session/login.h
void set_session_start(SessionStart& start);

// Command-line options of the link layer (--telnet [ADDR:]PORT, --loop,
// --telnet-max N, --telnet-per-address N); call before the entry parses.
void radio_register_options();

// ---------------------------------------------------------------------------
// The daemon and the monitor.
int init_tnc();                  // LINK_DAEMON_CHANNELS with a backend, else 0
void logind(char* parameter);    // task body
void logind_round();             // one round of the daemon
// The daemon without its end: start, then rounds until shutdown is asked.
void logind_serve();
// A driver's event on the link with this handle (0: no link of its own):
// wakes the channel's task and the daemon.
void logind_link_event(int handle);
// The daemon's shutdown sequence: goodbye to every user, trace, end the
// channel tasks, close the channels; logind_shutdown also sets exit_flag.
void logind_stop_links();
void logind_shutdown();
void l2sim(char* parameter);     // monitor task body
// Where monitored frames go: the Monitor window, unless a test shows them
// somewhere else.
struct MonitorOutput {
  virtual ~MonitorOutput() = default;
  virtual void frame(const char* text) = 0;   // one frame as monitor_frame_text shows it
};
MonitorOutput& monitor_window_output();       // the Monitor window
MonitorOutput& monitor_output();              // where frames go now
void set_monitor_output(MonitorOutput& output);
// A monitored frame as the monitor shows it.
std::string monitor_frame_text(const FrameDescriptor& frame);
// The monitor filter: port mask and mode (3 on, 0 off).
uint16_t monitor_port_mask();
int monitor_mode();

// ---------------------------------------------------------------------------
// Calls for the current task.

// Outgoing connect from owncall to target ("CALL [DIGI ...]"); the SSID of
// owncall is raised while the driver has a connection with the same
// addresses. True when connected (channel in state CH_OWNED, bound to the
// task).
[[nodiscard]] bool makeconn(const char* owncall, const char* target);
// The same for a task that already has a link (a sysop's onward connect
// from a radio or network session): the new link is not the task's own
// channel. Returns its channel (use link_device), 0 on failure. It ends with
// link_close_wait, or by itself when the task ends.
int makeconn_extra(const char* owncall, const char* target);
// Disconnects a channel and waits until its link is down.
void link_close_wait(int channel);
// Input and output of the task go to its link; CH_OWNED becomes CH_BOUND.
void link_bindio();
// Disconnects the task's channel; with wait, waits until the link is down.
// The channel is released and the task has none afterwards.
void link_disconnect(int wait);
// The box call the remote station connected to ("" without a channel).
std::string link_localcall();
// Echo switch of a network link: off while a password is typed.
void link_echo(int on);
// Transparent switch of the task's link for a file transfer (see
// LinkDriver::set_transparent; 2: for a box's forward, no telnet option
// talk).
void link_transparent(int on);
// The task of a link channel ended (or was killed): the link is cut and the
// channel is free again.
void link_channel_released(int channel);
// True when the task's channel is gone or its link is down.
bool link_lost();

// Other calls.
void link_close(int channel);    // disconnect a channel
// A UI frame: destination text "CALL [DIGI ...]", PID 0xF0 on port 0.
// True when a backend sent it.
[[nodiscard]] bool send_ui(const char* destination, const char* data);
void link_pause_all();
// "%s\n" with the active backends, "-\n" without any.
std::string link_version();
// The calls above as the sessions' link service (config/sessionio.h).
LinkService& radio_link_service();
// The free channels as the %f macro's free buffers (core/helpers.h).
LinkBuffers& radio_link_buffers();
// The sysop's TNC command (its output goes through putf).
void tnc_command(const char* arguments);

// State of a channel (tests, process views).
int link_channel_state(int channel);
int link_channel_handle(int channel);

}  // namespace qb
