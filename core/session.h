// The state of a logged-in user, sysop or forward partner. It extends the
// record of its task.
#pragma once
#include <cstdint>
#include <cstdio>
#include "core/kernel.h"
#include "core/user.h"

namespace qb {

// Where a session really came from; rights are decided from it, never from
// an uplink text a caller could choose.
enum class Origin : uint8_t { Internal = 0, Console = 1, Import = 2, Radio = 3, Network = 4 };

struct ConvMessage {   // a queued talk line (block "conv")
  ConvMessage* next = nullptr;
  char text[100] = {};
};

// Activity codes (SessionContext::activity_code).
enum Activity : int {
  ACT_IDLE = 0, ACT_FWDLINK = 1, ACT_SEND = 13, ACT_READ = 14, ACT_CMD = 15, ACT_SEARCH = 16,
  ACT_TELL = 19, ACT_CONVERS = 23
};

struct SessionContext : TaskSlot {
  Origin origin = Origin::Internal;
  char call[10] = {};        // login call
  char uplink[10] = {};      // uplink text ("TCP/IP", "Import", a node call)
  char mycall[10] = {};      // own link call of the session
  char peer_address[48] = {};
  char board[40] = {};       // current board
  int sysop = 0;             // sysop rights
  int privileged = 0;        // privileged mark
  int password_login = 0;    // the caller proved a password (TTY password, login challenge, PW)
  int logged_in = 0;         // logged-in mark
  int forward = 0;           // forward session
  int activity_code = 0;     // what the session is doing (0 idle at the prompt)
  int sema_refused = 0;      // last guarded open failed because of the semaphore rules
  uint32_t bytes_rx = 0, bytes_tx = 0;
  ConvMessage* conv_head = nullptr;

  // --- Session input and output (config/sessionio) -----------------------
  // Copied from the user record when it is loaded: lines per page (0 = no
  // paging) and the user's packet length (0 = the box's paclen). Paging and
  // packet-length framing only look at them while user_loaded is set.
  int user_loaded = 0;
  uint16_t page_length = 0;
  uint16_t user_paclen = 0;
  uint16_t page_lines = 0;      // lines output since the last input or page prompt
  uint16_t abort_state = 0;     // 0 nothing, 1 stop asked, 2+ noticed and announced
  uint16_t quit_code = 0;       // 1: answered B or Q at the page prompt (end the session)
  uint8_t continuous = 0;       // 1: no paging until the next command
  uint16_t frame_count = 0;     // characters in the current link frame (counts to 256)
  uint8_t output_pending = 0;   // link bytes queued and not yet pushed
  std::FILE* input_file = nullptr;    // guarded stream of an import script
  std::FILE* output_file = nullptr;   // guarded stream of an output capture
  uint16_t saved_input_device = 0;    // devices to return to when a file ends
  uint16_t saved_output_device = 0;
  // --- end of session input and output ------------------------------------

  // --- Command option letters and number range (core/options.cpp) --------
  // Bit n of every letter set stands for the letter "A" + n.
  uint32_t opt_plus = 0;            // letters switched on by the current command
  uint32_t opt_minusmask = ~0u;     // letters not switched off by it
  int opt_kind = 0;                 // command kind 0..7 (DIR/LIST/READ bulletins and mail, CHECK, PS)
  uint32_t opt_effective = 0;       // effective option set of the running command
  uint32_t opt_defaults[8] = {};    // the user's 8 default letter sets, copied from the user record
  uint8_t opt_userboard = 0;        // set while the current board is a user board
  int32_t range_lo = 1;             // number range: lower bound
  int32_t range_hi = -1;            // upper bound, -1 = open
  uint8_t range_set = 0;            // a range was read
  // --- end of option letters and number range ----------------------------

  // --- Passwords, settings, logbook and help (session/passwd, alter, logbook, help)
  uint8_t check_failures = 0;   // password checks failed in a row (SYSOP, PRIV, PW, MD2, MD5)
  // --- end of passwords, settings, logbook and help ----------------------

  // --- Login and command interpreter (session/login, session/interpreter) --
  // forward (above) holds the forward kind: 0 user session, 1 forward
  // partner, 2 a box that is not a partner.
  user_t user;                    // the session's copy of the caller's record
  char connected_to[10] = {};     // box call the caller connected to ("" at the console)
  uint8_t counts_toward_limit = 0;   // 1: counts toward MAXLOGINS (no peer_address)
  int64_t logintime = 0;          // start of this session
  int64_t checkmark = 0;          // CHECK lists messages from here on
  uint32_t msgs_read = 0;         // messages read in this session (logbook)
  uint32_t msgs_sent = 0;         // messages sent in this session (logbook)
  int bad_count = 0;              // penalty points of useless input; above 30 the session ends
  char mailtype = 0;              // type of the send being entered: '?', 'A', 'B', 'P'
  int last_read_number = 0;       // last message read (NEXT, REPLY, COMMENT)
  char last_read_board[40] = {};
  uint8_t login_commands = 0;     // 1 while the login commands run: none may end the session
  char recall[131] = {};          // the previous command line (cursor-up)
  // --- end of login and command interpreter --------------------------------
};

}  // namespace qb
