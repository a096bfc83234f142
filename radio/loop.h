// The in-process loopback backend of the packet-driver layer, for tests and
// for two sessions of one process that talk over a link. A "station" is the
// far end of a loopback link, driven by the caller of these functions.
#pragma once
#include <string>
#include <vector>

#include "radio/driver.h"

namespace qb {

// Adds the loopback backend (once); returns its slot.
int loop_enable();

// A station call connects to a box call (optionally via digipeaters,
// separated by blanks, in path order). Returns the link id (> 0), 0 when
// the loopback backend is not active.
int loop_open(const char* from, const char* to, const char* digis = "");
// Data from the station to the box: one frame per call, or one frame per
// byte when one_byte_frames is set for the link.
void loop_write(int id, const std::string& bytes);
void loop_one_byte_frames(int id, bool on);
// While withheld the box gets no send credit on the link.
void loop_withhold_credit(int id, bool on);
// What the box has sent (pushed) to the station so far; take empties it.
std::string loop_take(int id);
std::string loop_peek(int id);
// Output the box queued but has not pushed yet.
std::string loop_queued(int id);
// The station breaks the link.
void loop_close(int id);
// 0 no link, 2 waiting to be accepted, 5 connected.
int loop_state(int id);
bool loop_refused(int id);
bool loop_echo(int id);   // the echo state the box set (true = normal)
// The local and remote calls of a link as the box set them up.
std::string loop_local(int id);
std::string loop_remote(int id);

// Outgoing connects: a station call that answers (answer = false: it never
// answers, so the connect fails). Connects to one of the box's own mycall
// entries reach the box itself as an incoming connection.
void loop_station(const char* call, bool answer = true);
// The link id of the latest outgoing connect to a call, 0 none.
int loop_last_outgoing(const char* call);
// A connection with these addresses held outside the box (alive = false: a
// dead link the box may release). Returns its id.
int loop_hold(const char* own, const char* target, bool alive = true);

// UI frames the box sent.
std::vector<FrameDescriptor> loop_ui_frames();
// A frame for the monitor (as if the radio port had seen it).
void loop_inject_monitor(const FrameDescriptor& frame);
bool loop_monitor_active();
uint16_t loop_monitor_mask();

}  // namespace qb
