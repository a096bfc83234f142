// H-address database: one 1024-byte record per mailbox heard of, keyed by
// its callsign ("hadr4.qxf"), with 65536 16-bit chain heads
// ("hadrhash.qxf"). Learned from R: lines, white pages and routing lines.
#pragma once
#include <cstdint>

namespace qb {

inline constexpr const char* HADR_FILE = "hadr4.qxf";
inline constexpr const char* HADR_HASH = "hadrhash.qxf";
inline constexpr int HADR_RECORD = 1024;
inline constexpr int HADR_SLOTS = 20;
inline constexpr uint32_t HADR_MAX_RECORDS = 65535;   // record numbers are 16-bit

struct hadr_t {
  int32_t bulletins = 0;
  int32_t usermails = 0;
  int32_t delay[HADR_SLOTS] = {};
  int32_t lastupdate[HADR_SLOTS] = {};
  int32_t headerdate = 0;
  int32_t versiondate = 0;
  int32_t wpchanged = 0;
  int32_t version = 0;
  int32_t routetime = 0;
  int32_t routespare = 0;
  int16_t count[HADR_SLOTS] = {};
  int16_t hops[HADR_SLOTS] = {};
  uint16_t next = 0;
  char address[41] = {};     // 40 bytes on disk
  char neighbour[HADR_SLOTS][8] = {};   // 7 bytes on disk each
  char header[62] = {};      // 61 on disk
  char lastbid[14] = {};     // 13
  char lastboard[10] = {};   // 9
  char lastuser[8] = {};     // 7
  char versiontext[22] = {}; // 21
  char sysop[8] = {};        // 7
  char hwtype[12] = {};      // 11
  char hwaddress[51] = {};   // 50
  char routecall[8] = {};    // 7
  int16_t routehops = 0;
  int32_t routequality = 0;
};

void hadr_pack(const hadr_t& r, uint8_t out[HADR_RECORD]);
void hadr_unpack(const uint8_t in[HADR_RECORD], hadr_t& r);

// Opens the database (record and hash file); false when H-addresses are
// not kept (hadrstore off) or the files cannot be opened.
[[nodiscard]] bool hadr_open();
void hadr_close();
// Record number of the box, 0 none; with create a new record is appended.
uint32_t hadr_lookup(const char* address, hadr_t& record, int create);
uint32_t newhadr(hadr_t& record, int recfile, int headfile);
// Writes record number (not 0) of the open database; true when written.
[[nodiscard]] bool hadr_write(uint32_t number, const hadr_t& record);
// What the learning takes from the message whose R: lines are read: the
// neighbour it came from, its BID and the board it is stored in.
struct HadrSource {
  const char* via = "";
  const char* bid = "";
  const char* board = "";
  bool userboard = false;
};
// Learns the box of one R: line at `distance` hops (-1: the address only);
// origin: the line of the box that sent the message first. True when the
// record was written; false when there was nothing to learn or the write
// failed (traced).
bool update_hadr(const char* rline, int distance, int origin, const HadrSource& source);
void expand_hadr(char* address, int level);

struct WpInfo {
  char address[40] = {};
  char sysop[7] = {};
  char hwtype[11] = {};
  char hwaddress[50] = {};
  char versiontext[21] = {};
  int32_t version = 0;
  int64_t time = 0;
  int hops = 0;
};
int wpupdate_hadr(const WpInfo& info);

struct RouteInfo {
  char target[7] = {};
  int64_t time = 0;
  int hops = 0;
  int32_t quality = 0;
  int32_t version = 0;
};
// `from`: the call that passed the route on (for the forward log). True
// when the route was taken and written.
[[nodiscard]] bool route_update_hadr(const RouteInfo& route, const char* from);

// The record file opened for reading, one record at a time.
class HadrRecords {
 public:
  HadrRecords();
  ~HadrRecords();
  HadrRecords(const HadrRecords&) = delete;
  HadrRecords& operator=(const HadrRecords&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t count() const { return count_; }   // records including the header
  bool read(uint32_t n, hadr_t& r) const;

 private:
  int fd_ = -1;
  uint32_t count_ = 0;
};

int64_t hadr_time(const char* call);
long hadr_size();
void reorghadr();
void hadr_convert();

// Test support: the next open is again the first after start.
void hadr_reset_first_open();

}  // namespace qb
