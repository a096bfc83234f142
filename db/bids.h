// BID database: every bulletin and message identifier the box has seen,
// mapped to the stored message ("BOARD/FILENAM", "DUMMY" or "E/M").
// "bids2.qxf" holds 34-byte records in the order they were added (record 0
// is the header with the BID counter); "bidh2.qxf" holds 65536 chain heads.
#pragma once
#include <cstdint>
#include <string>

namespace qb {

inline constexpr const char* BID_FILE = "bids2.qxf";
inline constexpr const char* BID_HASH = "bidh2.qxf";
inline constexpr int BID_RECORD_SIZE = 34;
inline constexpr int BID_HEADS = 65536;
inline constexpr int BID_HASH_SIZE = BID_HEADS * 4;

struct BidRecord {
  char bid[13] = {};
  char file[17] = {};
  uint32_t next = 0;
};

// Field by field, little-endian.
void bid_pack(const BidRecord& r, uint8_t out[BID_RECORD_SIZE]);
void bid_unpack(const uint8_t in[BID_RECORD_SIZE], BidRecord& r);

uint16_t bid_hash(const char* bid);

// Opens (creating when asked) and checks both files; a head file that does
// not match the record file is rebuilt from the records.
void bidinit(int create);
int bidrein(char* bid, const char* file);               // 1 added, 0 empty BID
// The stored file text ("" when the chain is broken, which counts as known),
// or empty optional (has_value false) when unknown. With newfile the stored
// text is replaced first.
struct BidLookup {
  bool found = false;
  char file[17] = {};
};
BidLookup bidnewfilename(char* bid, const char* newfile);
BidLookup bidfind(const char* bid);
const char* newbid();            // 12 characters, shared buffer
void reorgbid();
long bidcount();                 // records including the header
void settmpbid(const char* bid, int slot);
void deltmpbid(int slot);
int bidintmp(const char* bid);
// Rebuilds the head file from the record file (new file, flush, rename).
int bid_rebuild_heads();

// BIDLIST command (arguments after the command word).
void bidlist(char* args);

// Starting the reorganisation task ("i") is the purge's; until it is set the
// request is only counted.
extern void (*bid_start_reorg)(const char* argument);
extern int bid_pending_repairs;

// Test support: forget the remembered day of the BID counter.
void bid_reset_day();

}  // namespace qb
