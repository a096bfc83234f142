// File transfer between the box and the terminal of a session: the transfer
// object shared by every variant (name, display name, size, start offset,
// time stamp, checksums), text files line by line, binary files with the
// AutoBIN framing ("#BIN#" line, "#OK#", raw bytes, CRC) and with YAPP (short
// binary packets, with the checksum and resume extension). Also the rules a
// sysop's file word follows (which paths a session may name) and the switch
// that makes a link carry every byte value unchanged while a transfer runs.
//
// A received file is written to a temporary file under "temp/" and moved onto
// its target only when it is complete and checked; the file name the other
// side sends is shown, never used as a path.
#pragma once
#include <cstdint>
#include <string>

#include "session/services.h"

namespace qb {

struct SessionContext;

inline constexpr size_t TRANSFER_DISPLAY_MAX = 50;   // display name
inline constexpr size_t TRANSFER_PATH_MAX = 150;     // path as given
inline constexpr size_t TRANSFER_LINE_MAX = 299;     // text lines, AutoBIN header lines
// Largest file a transfer takes from the other side (the store's binary limit).
int64_t transfer_size_limit();
// A fresh name for a file being received ("temp/" and a time code).
std::string transfer_temp_name();
// Waits for input of the current session during a transfer: 1 a byte is
// waiting, 0 the input is gone (link down, no input), -1 nothing came within
// the idle timeout of user sessions (usrtimeout minutes; 0 waits on). The
// kernel's sweep spares sysop sessions, so transfers keep their own limit.
int transfer_wait_input();
// The text for a transfer that ended without input ("the input ended" or
// the idle time).
std::string transfer_no_input_text(int wait_result);

// The file name without directories, at most 50 characters: a longer name
// with a "." keeps its extension behind a "~", one without gets "~" at 50.
std::string transfer_display_name(const std::string& path);

// The packed date and time of a file as the transfer headers carry it:
// (date << 16) | time, year since 1980, seconds halved; fields of box time t
// broken down without an offset. 0 for times before 1980 or after 2107.
uint32_t dos_stamp(int64_t t);
// Box time of a packed stamp; 0 when a field is out of range.
int64_t dos_stamp_time(uint32_t stamp);

enum class TransferKind : uint8_t { Base = 0, Text = 1, AutoBin = 2, Yapp = 3 };

// Checksum flags of the transfer object.
inline constexpr uint8_t TX_MD5 = 0x40;   // MD5 digest from the start offset
inline constexpr uint8_t TX_CRC = 0x80;   // feed CRC from the start offset

// YAPP states (names in the "Unexpected YAPP-sequence" text).
enum YappState : uint8_t { YS_R = 0, YS_RH, YS_RD, YS_S, YS_SH, YS_SE, YS_DATA, YS_END };
const char* yapp_state_name(int state);

struct FileTransfer {
  explicit FileTransfer(TransferKind kind);

  TransferKind kind;
  bool exists = false;          // the file was found when the name was set
  std::string display;          // file name without directories (rule above)
  std::string directory;        // path without the file name
  std::string path;             // as given, "\" turned into "/", at most 150 characters
  int64_t length = 0;           // file size minus the start offset
  int64_t offset = 0;           // start offset of a send
  int64_t mtime = 0;            // modification time (box time)
  uint32_t stamp = 0;           // the same as a packed stamp
  bool shared_read = false;     // open for shared reading
  int64_t counter = 0;          // characters moved
  uint8_t checksum_flags = 0;
  uint8_t md5[16] = {};
  std::string md5_text;
  uint16_t crc = 0;
  std::string header;           // AutoBIN: replaces the generated "#BIN#" line (at most 80)
  long limit = 0;               // text send: > 0 stop after a line end beyond it, < 0 the tail
  // YAPP
  uint8_t checksum_mode = 0;
  uint8_t state = YS_R;
  int last_kind = 0;

  // Fills path, display name and directory; for an existing file also the
  // size, time and the checksums the flags ask for. Clears shared_read. An
  // empty path changes nothing. A typed name's backslashes become "/"; names
  // the box made itself keep them (dos_separators false), since "\" is a
  // year digit of the time codes that name its files.
  void set_name(const char* name, bool dos_separators = true);
  void set_offset(int64_t n);
  void set_shared_read() { shared_read = true; }
  void set_header(const char* text);
};

// Sends the file to the session's output (message 171 without a name, 170
// when the file is missing). True when the transfer completed; every
// failure has been told to the session already.
[[nodiscard]] bool fsend(FileTransfer& t);
// Receives a file from the session's input into the path. True when the
// target was written completely; otherwise it is left as it was (the
// session has been told why).
[[nodiscard]] bool freceive(FileTransfer& t);

// Whether the session may name this path in a file word: a console session
// may name any; every other session only paths below the home directory
// (after resolving "..", symbolic links and absolute names). Prints nothing.
bool transfer_path_allowed(const SessionContext& s, const std::string& path);


// ---------------------------------------------------------------------------
// YAPP packets (the codec; the protocol runs in fsend/freceive).

enum YappKind : uint8_t {
  YK_UNEXPECTED = 0,
  YK_SI,   // 05 01
  YK_RI,   // 05 02 len filespec
  YK_RR,   // 06 01
  YK_RF,   // 06 02
  YK_AF,   // 06 03
  YK_AT,   // 06 04
  YK_CA,   // 06 05
  YK_RT,   // 06 06 (checksum acknowledgement)
  YK_NAK,  // 15 len body: NR, or RE when the body begins "R" 00
  YK_HD,   // 01 len body
  YK_DT,   // 02 count data [checksum]
  YK_EF,   // 03 01
  YK_ET,   // 04 01
  YK_CN,   // 18 len text
};
// Classifies a packet by its first two bytes.
YappKind yapp_classify(uint8_t first, uint8_t second);
// The two bytes of a fixed packet (SI, RR, RF, AF, AT, CA, RT, EF, ET); ""
// for a kind that has a body.
std::string yapp_fixed(YappKind kind);
// HD: name, 00, size, 00 and, when with_stamp, eight hex digits and 00. A
// body that would not fit its length byte is cut in the name.
std::string yapp_header_packet(const std::string& name, int64_t size, bool with_stamp, uint32_t stamp);
// RE: "R" 00 offset 00, and "C" 00 with checksums.
std::string yapp_resume_packet(int64_t offset, bool checksum);
// DT with 1 to 256 data bytes (256 sent as count 0) and, with checksums, the
// sum of the bytes modulo 256.
std::string yapp_data_packet(const uint8_t* data, int count, bool checksum);
// NR (0x15), CN (0x18) or another type with a text of at most 255 bytes.
std::string yapp_text_packet(uint8_t type, const std::string& text);

struct YappHeader {
  bool ok = false;              // name and size fields present
  std::string name;             // as sent (shown, never used as a path)
  int64_t size = -1;            // -1 when the field is not a number
  bool has_stamp = false;
  uint32_t stamp = 0;
};
YappHeader yapp_parse_header(const std::string& body);

struct YappResume {
  bool is_resume = false;       // "R" 00 digits 00
  int64_t offset = -1;          // -1 when the digits do not make a number
  bool checksum = false;        // ends in 00 "C" 00
};
YappResume yapp_parse_nak(const std::string& body);

}  // namespace qb

namespace qb {

// ---------------------------------------------------------------------------
// The sysop's file words and the result files of external programs.

// Runs a file word with its arguments. A path the session may not name
// (transfer_path_allowed) is refused with a message.
void transfer_word(SessionContext& s, TransferWord word, const char* args);
// Sends a file the box made (an external program's result) with one of the
// variants; shared reading. True when the transfer completed (a failure
// has been told to the session, so a caller may well have nothing to add).
bool transfer_send_file(TransferKind kind, const char* path);

}  // namespace qb
