// Talk between logged-in users: single lines (TALK, WRITE, MSG with a
// text), the conversation mode (CONVERS, CHAT, TALK without a text), lines
// to everybody (WALL), the queue of waiting lines of a session and the box's
// own notices in it (new mail). Remote commands and pings to other boxes
// (TELL, PING) and the tasks that answer them here ("Tellresp",
// "Pingresp"). Generated mail of the box (answers, notices, program output)
// goes through one send-only path whose text can never end the message
// early or run commands.
#pragma once
#include <cstdint>
#include <string>

#include "core/session.h"

namespace qb {

struct MailHeader;

// Longest line of generated mail text; longer lines are broken up so that
// no piece can turn into an end marker when the receiver splits it.
inline constexpr int GENMAIL_LINE_MAX = 250;

// Delivers a talk line from `from` to every other session logged in as `to`
// (every other session for "ALL"). Control characters of the text are
// dropped. Returns the queue position of the last delivery, 0 none.
int mbtalk(const char* from, const char* to, const char* text);
// Tells the sender how a delivery went ("user not logged on", "lines pending").
void talk_report(int result, const char* name);
// Prints and removes the queued lines of the current session; true when any.
bool show_pending_lines(int newline_first);
// The box's new-mail notice ("CALL NUMBER") to the sessions of `to`. The
// block is marked by the box itself; no talk line can pass for one.
void mail_notice(const char* to, const char* text);
// true when the queued block is a notice made by mail_notice.
bool is_box_notice(const ConvMessage* m);

// TALK, WRITE, MSG, CONVERS, CHAT with the command word as typed in the table.
void talk_command(char* argument, const char* word);
void send_tell(char* argument);
void send_ping(char* argument);

// Generated mail: neutralises text so that no line can end the message
// early or be taken for a command ("nnnn", "/EX", "***end", Ctrl-Z,
// Ctrl-X, "/AB", "/ACK", ".attach", "#BIN#"); control characters become
// "."; over-long lines are broken up.
std::string genmail_text(const std::string& text);
// A title or SEND line: control characters and line ends become ".".
std::string genmail_line(const std::string& line);
// Sends generated mail: the SEND line (checked to be one of SEND, SA, SB,
// SP) and the text, through an import task that executes only that one
// send and nothing else. true queued; false refused (generated mail off with
// the default BOXHEADER, not a send line, its file cannot be written in
// full, or no task for it; traced).
[[nodiscard]] bool genmail_safe(const char* sendline, const char* text);
// Body of the send-only import task (file: SEND line, then the text).
void genmail_import(char* file);

// Answers to TELL and PING messages stored here: started by the submission
// with the stored message's header (its file path and board), in a clean
// background session (no login, no rights). true started (or asked of the
// kernel); false when no task could be made (traced).
[[nodiscard]] bool start_tellresp(const MailHeader& m);
[[nodiscard]] bool start_pingresp(const MailHeader& m);
// Task bodies.
void tellresp(char* parameter);
void pingresp(char* parameter);
// true when a remote command may run here: only read-only public commands.
bool tell_command_allowed(const char* command);

}  // namespace qb
