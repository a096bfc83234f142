// The AGW packet-engine backend: the frames of the engine's TCP protocol,
// the decoding of what its monitor reports, and the backend that puts the
// engine's AX.25 links behind the packet-driver layer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "radio/driver.h"

namespace qb {

// ---------------------------------------------------------------------------
// Frames. A 36-byte header (little endian) and data_len bytes of data:
//   0 port, 4 kind (an ASCII letter), 6 PID, 8 call from (10 bytes, NUL
//   padded), 18 call to, 28 data length (32 bits), 32 user (32 bits).
inline constexpr size_t AGW_HEADER = 36;
// Longest data the box takes from an engine: a reassembled segmented frame
// stays well below it. A longer announced length means the stream cannot be
// trusted any more.
inline constexpr uint32_t AGW_MAX_DATA = 65536;
// Longest data the box hands to the engine in one 'D' frame.
inline constexpr size_t AGW_PACLEN = 256;

struct AgwFrame {
  uint8_t port = 0;
  char kind = 0;
  uint8_t pid = 0;
  std::string call_from, call_to;   // without the NUL padding
  std::string data;
  uint32_t user = 0;
};

// The frame as bytes (calls cut to 9 characters).
std::string agw_encode(const AgwFrame& f);

enum class AgwTake { Frame, More, Oversize };
// Takes the next whole frame from buf at *pos (advancing *pos past it).
// More: not all of it is there yet. Oversize: the header announces more
// than AGW_MAX_DATA; nothing is consumed.
AgwTake agw_take(const std::string& buf, size_t* pos, AgwFrame* out);

// Kinds an engine sends that the backend knows.
bool agw_known_kind(char kind);

// The number of radio ports of a 'G' answer ("2;Port1 ...;Port2 ...;"),
// 0 when it has none or is not a number.
int agw_port_count(const std::string& data);

// The data of a 'v' or 'V' frame: a count byte and 10 bytes per digipeater
// (at most 8).
std::string agw_via_data(const std::vector<std::string>& digis);

// The login frame 'P': user and password, 255 bytes each, NUL padded.
AgwFrame agw_login_frame(const std::string& user, const std::string& password);

// ---------------------------------------------------------------------------
// Monitor decoding.

// A raw received AX.25 frame (the data of a 'K' frame after its first byte;
// no FCS) as a frame descriptor. extended: the link uses 128 sequence
// numbers (two control bytes in I and S frames). *sabme is set for an SABME
// (shown as SABM). False when malformed.
bool ax25_decode(const uint8_t* p, size_t n, bool extended, FrameDescriptor* out, bool* sabme = nullptr);

// A monitor text of the engine (" 1:Fm A To B Via C,D <UI pid=F0 ...>[t]\r"
// and the data) as a frame descriptor. False when it does not have that form.
bool agw_monitor_text(const std::string& text, FrameDescriptor* out);

// ---------------------------------------------------------------------------
// The backend.

struct AgwEngine {
  std::string host = "127.0.0.1";   // numeric
  int port = 8000;
  std::string user, password;       // login frame when user is not empty
};

// Adds an engine backend; it connects (and reconnects with back-off) by
// itself once the kernel runs. Returns the backend's slot or 0.
int agw_driver_start(const AgwEngine& engine);

// Frames the engine may have outstanding on a link before the box stops
// giving send credit.
inline constexpr int AGW_WINDOW = 7;

}  // namespace qb
