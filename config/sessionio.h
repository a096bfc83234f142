// Session input and output: every task talks through these routines, whatever
// is at the other end (its own text window, a link channel, or a file: an
// import script as input, a capture file as output). Formatted and character
// output with line-end conversion, paging with the "+?>" prompt, abort by the
// user, packet-length framing on links, byte accounting, copies to a
// monitoring task, character and line input, the yes/no question.
//
// Devices are chosen per task by TaskSlot::input_device / output_device
// (DEV_NONE, DEV_WINDOW, DEV_LINK, DEV_FILE of core/kernel.h; these four are
// all the kinds there are). The per-session state lives in the marked block
// of SessionContext (core/session.h).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/helpers.h"
#include "core/kernel.h"
#include "core/service.h"

namespace qb {

struct SessionContext;

// Largest packet length of a link frame; longer settings are cut to it.
inline constexpr int MAX_PACLEN = 256;
// Longest result of one putf; longer results are cut (and traced).
inline constexpr int PUTF_LIMIT = 257;
// Channels of the link layer (indices 0..242, 0 = no channel).
inline constexpr int LINK_CHANNELS = 243;

// ---------------------------------------------------------------------------
// Link device: the link layer registers one per connected channel. All calls
// come from the task bound to the channel; none of them may wait except
// where noted.
class LinkDevice {
 public:
  virtual ~LinkDevice() = default;
  // Queues bytes for sending; returns how many were taken (fewer than
  // length when the send credit ran out).
  virtual int send_bytes(const uint8_t* data, int length) = 0;
  // Sends what is queued now as a frame.
  virtual void push() = 0;
  // The next received byte, or -1 when nothing is waiting.
  virtual int receive_byte() = 0;
  // Bytes that can be queued now; may ask the driver for more when 0.
  virtual int credit() = 0;
  // False once the connection is gone.
  virtual bool connected() = 0;
};

// Registers (or with null removes) the device of a channel; clears the
// channel's look-ahead and frame state. Returns 0 for a bad channel.
int register_link_device(int channel, LinkDevice* device);
LinkDevice* link_device(int channel);   // null when none is registered

// What a session asks of the link layer beyond its own channel's bytes: the
// link layer installs it; without one, connects fail.
class LinkService {
 public:
  virtual ~LinkService() = default;
  // Outgoing connect of the current task from own to target ("CALL
  // [DIGI ...]"): 1 connected (the channel is the task's), 0 not.
  virtual int connect(const char* own, const char* target) = 0;
  // Disconnects the task's channel; with wait, until the link is down.
  virtual void disconnect(int wait) = 0;
  // A further link for a task that already has its channel (the sysop's
  // CONNECT from a radio or network session): the new link's channel
  // (reach it with link_device), 0 when none. It ends with close_onward, or
  // by itself once the task ends.
  virtual int connect_onward(const char* own, const char* target) = 0;
  // Disconnects such a link and waits until it is down.
  virtual void close_onward(int channel) = 0;
  // Echo of the task's network link (off while a password is typed).
  virtual void echo(int on) = 0;
  // The task's link carries every byte value unchanged (on) or again
  // converts line ends and telnet commands (off).
  virtual void transparent(int on) = 0;
  // The active backends in one line ("-" without any).
  virtual std::string version() = 0;
};
extern Service<LinkService> link_service;

// The output of the core's helpers into the current session (the program
// installs it as the helpers' service).
HelperOutput& session_helper_output();

// While it lives, the session's link carries every byte value unchanged in
// both directions (telnet: BINARY offered, no line-end translation). Does
// nothing for output that does not go to a link.
class TransparentLink {
 public:
  TransparentLink();
  ~TransparentLink();
  TransparentLink(const TransparentLink&) = delete;
  TransparentLink& operator=(const TransparentLink&) = delete;
 private:
  bool on_ = false;
};

// ---------------------------------------------------------------------------
// Output. All act on the current task; with no current task they do nothing.

// Formats (at most PUTF_LIMIT characters; more is cut with a level-2 trace)
// and sends every character through put_char. The format must be a text of
// the program or a language text that was checked at load; user text and
// expanded macros go through puts_text or "%s".
void putf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends a text as it is (no conversions, no length limit) through put_char.
void puts_text(const char* text);
// One character with line-end handling and paging.
void put_char(int ch);
// One character to the output device without paging (also binary data).
void putc_dev(int ch);
// Pushes buffered output: window redraw, link frame sent.
void flush_output();
// 1 when output can be accepted now (window, file; a link with credit).
int output_ready();

// ---------------------------------------------------------------------------
// Input.

// 1 for none and file; window: the next key without taking it (0 none);
// link: 0 nothing waiting, 13 a carriage return is next, 1 another byte.
int input_waiting();
// Takes one character (waits): window key, link byte, file byte or -1 at the
// end of the file, 0 for none. Counted in bytes_rx and copied to a monitor.
int get_char();
// Reads and drops everything waiting on a link.
void flush_input();
// Reads one line into buffer, which must hold |maxlen| + 1 bytes. strip
// drops the line end; a negative maxlen with strip also ends the line at a
// ";" (several commands on one link line). Ends an output capture when the
// input device is none; returns to the saved input device at the end of an
// input file (the line is then empty). Returns 1.
int read_line(char* buffer, int maxlen, int strip);
// Yields once and looks for an abort (a carriage return waiting); prints the
// abort notice once. Returns abort_state (0 without a session).
int check_abort();
// Asks the language's yes/no question about a plain text (it goes in through
// "%s"). 1 yes, 0 no, -1 anything else.
int ask_yes_no(const char* question);

// ---------------------------------------------------------------------------
// File input and output capture.

// Sends the current task's output into a file opened by the caller (a
// guarded stream): saves both devices, input none, output file, continuous
// output. The next read_line closes the file and restores the devices.
int start_output_capture(std::FILE* file);
// Makes an opened file the input of the current session: the saved input
// device becomes saved_input (the current device when -1); output device
// becomes output (unchanged when -1). At the end of the file the input
// returns to the saved device.
int start_file_input(std::FILE* file, int saved_input, int output);

// ---------------------------------------------------------------------------
// MONITOR: shows the output (and input) of task id in the caller's output
// until the caller has input waiting or the task ends. mode is the option
// letter set (bit n = letter 'A' + n): I no input, O no output, R/S/D not
// while reading/sending/binary transfer. Returns 1, or 0 when refused.
int monitor(int id, uint32_t mode);

// Copies one character of task t into its attached monitor (input or
// output), honouring the monitor's letters; waits while the ring is full.
void monitor_copy(TaskSlot* t, char c, bool input);

}  // namespace qb
