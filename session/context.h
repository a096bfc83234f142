// The state of a logged-in user, sysop or forward partner. It extends the
// record of its task.
#pragma once
#include <cstdint>
#include "core/kernel.h"

namespace qb {

// Where a session really came from; rights are decided from it, never from
// an uplink text a caller could choose.
enum class Origin : uint8_t { Internal = 0, Console = 1, Import = 2, Radio = 3, Network = 4 };

struct ConvMessage {   // a queued talk line (block "conv")
  ConvMessage* next = nullptr;
  char text[100] = {};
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
  int logged_in = 0;         // logged-in mark
  int forward = 0;           // forward session
  int activity_code = 0;     // what the session is doing (0 idle at the prompt)
  int sema_refused = 0;      // last guarded open failed because of the semaphore rules
  uint32_t bytes_rx = 0, bytes_tx = 0;
  ConvMessage* conv_head = nullptr;
};

}  // namespace qb
