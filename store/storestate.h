// What the mail store keeps per task: the message being worked on
// (MailHeader), the current board with its paths, and the incoming-BID
// slots. The state belongs to the task slot and is cleared when a new task
// takes the slot over.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel.h"

namespace qb {

struct SessionContext;

// The message a session works on.
struct MailHeader {
  char to[9] = {};
  char board[9] = {};
  bool usermail = false;
  char from[7] = {};
  char via[7] = {};
  char at[40] = {};
  char bid[13] = {};
  int32_t reqlife = 0;      // asked for by the sender, 0 none (a remaining lifetime while listing)
  uint16_t lifetime = 0;    // effective lifetime
  uint16_t lines = 0;
  int32_t size = 0;
  int32_t binoffset = 0;
  char type = '?', hold = '!', prop = '!', reply = '!', cont = '!', erase = '!';
  bool read_by_addressee = false;
  std::string fwdlist;      // partner callsigns, each followed by one blank
  char title[81] = {};
  char filename[8] = {};    // upper case
  char filepath[160] = {};  // board directory + "/" + file name (lower case)
  char listpath[160] = {};  // board directory + "/list.qxf"
};

// The current board of a session (filled by selectboard).
struct BoardSelection {
  char dir[128] = {};        // info or user path, "/" and the board path (lower case)
  char name[9] = {};         // own name or callsign
  char fullname[18] = {};    // path in the table or callsign
  uint16_t lifetime = 0;
  uint16_t minlife = 0;
  bool userboard = false;
  int result = 0;            // last selectboard result
  char mask[160] = {};       // dir + "/*.*"
};

inline constexpr int TMPBID_SLOTS = 5;

// Numbers a session was shown, by board (own name or callsign): the file
// name that had each number when it was listed or read, sorted by number
// (a listing notes thousands of them in order).
using ListedBoard = std::vector<std::pair<long, std::array<char, 7>>>;
using ListedNames = std::map<std::string, ListedBoard>;

struct StoreState {
  uint64_t owner = 0;   // serial number of the task the state belongs to
  MailHeader mail;
  BoardSelection sel;
  char tmpbid[TMPBID_SLOTS][13] = {};
  ListedNames listed;
  // Session kind as the store sees it; filled from the SessionContext.
};

// State of the current task (a shared record in the kernel's own context).
StoreState& store_state();
// State of task id, null when the slot is free (or the state is stale).
StoreState* store_state_of(int id);

// Session facts the store asks for (0 without a session).
SessionContext* store_session();
int store_is_forward();        // a forward session (box or user program)
int store_is_box_forward();    // a neighbour box (SessionContext::forward 1)
int store_is_user_forward();   // a user's program in forward style (forward 2)
int store_is_local();          // user session or user forward session on the console
int store_password_login();   // the caller proved a password
int store_upload_password();  // the session's user has a forward (upload) password
int store_is_sysop();
const char* store_login_channel();   // the uplink text ("Import", "TCP/IP", ...), "" none

// The daily transfer quota: 1 exceeded (and said so).
int quota_exceeded();

}  // namespace qb
