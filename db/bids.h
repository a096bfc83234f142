// BID database: every bulletin and message identifier the box has seen,
// mapped to the stored message ("BOARD/FILENAM", "DUMMY" or "E/M").
// "bids2.qxf" holds 34-byte records in the order they were added (record 0
// is the header with the BID counter); "bidh2.qxf" holds 65536 chain heads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/service.h"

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
// Adds a BID with the file that holds its message; true when the record was
// written (false for an empty BID, no database or a failed write, traced).
bool bidrein(char* bid, const char* file);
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
// Rebuilds the head file from the record file (new file, flush, rename);
// true when both files were replaced.
[[nodiscard]] bool bid_rebuild_heads();

// The records of one hash chain, newest first (a broken chain ends early).
struct BidChainEntry {
  uint32_t number = 0;
  BidRecord record;
};
std::vector<BidChainEntry> bid_chain(uint16_t hash);

// The record file opened for reading, one record at a time.
class BidRecords {
 public:
  BidRecords();
  ~BidRecords();
  BidRecords(const BidRecords&) = delete;
  BidRecords& operator=(const BidRecords&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t count() const { return count_; }       // records including the header
  uint16_t counter() const { return counter_; }   // the BID counter of the header
  bool read(uint32_t n, BidRecord& r) const;

 private:
  int fd_ = -1;
  uint32_t count_ = 0;
  uint16_t counter_ = 0;
};

// Repairs the BID files need are the store's reorganisation ("Reorg i").
// Until the store installs it, the default only counts the request in
// bid_pending_repairs (the next purge starts the reorganisation then).
class BidRepair {
 public:
  virtual ~BidRepair() = default;
  virtual void start_reorg() = 0;
};
extern Service<BidRepair> bid_repair;
extern int bid_pending_repairs;

// Test support: forget the remembered day of the BID counter.
void bid_reset_day();

}  // namespace qb
