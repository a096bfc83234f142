// FBB forward, one compressed message on the wire: the header block (SOH,
// title and offset), the data blocks (STX, up to 256 bytes, with the D1
// block CRC), the end block (EOT with the 8-bit checksum or the file
// CRCthp), the B1 stream CRC in front of the compressed file and the resume
// prefix. Building is pure; reading takes the bytes received so far and
// tells whether a whole block was there, so the caller can read from the
// link at its own pace. Every length and offset from the partner is checked
// before it is used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "forward/fbb_proposal.h"
#include "store/crc.h"

namespace qb {

inline constexpr uint8_t FBB_SOH = 0x01;
inline constexpr uint8_t FBB_STX = 0x02;
inline constexpr uint8_t FBB_EOT = 0x04;
inline constexpr size_t FBB_BLOCK_MAX = 256;
inline constexpr size_t FBB_TITLE_MAX = 80;      // what is sent
inline constexpr size_t FBB_TITLE_KEPT = 79;     // what is kept of a received one
inline constexpr size_t FBB_OFFSET_TEXT_MAX = 10;

inline constexpr const char* FBB_ERR_HEADER = "*** Mail header invalid";
inline constexpr const char* FBB_ERR_NO_SOH = "*** not recvd start block-id";
inline constexpr const char* FBB_ERR_OFFSET_LONG = "*** offset too long";
inline constexpr const char* FBB_ERR_OFFSET_SIZE = "*** Offset > filesize";
inline constexpr const char* FBB_ERR_BLOCK_ID = "*** rcvd invalid block-id";
inline constexpr const char* FBB_ERR_BLOCK_CRC = "*** block CRCfbb error";
inline constexpr const char* FBB_ERR_FILE_SUM = "*** file checksum error";
inline constexpr const char* FBB_ERR_FILE_CRC = "*** file CRCthp error";
inline constexpr const char* FBB_ERR_STREAM_CRC = "*** CRCfbb of file invalid";

inline constexpr const char FBB_TRANSFER_SIGNATURE[] = "FBBFWDQXF";

// The checks of one FBB exchange, started afresh for every compressed
// message.
struct FbbTransfer {
  char signature[10] = {'F', 'B', 'B', 'F', 'W', 'D', 'Q', 'X', 'F', 0};
  CrcFeed filecrc;      // CRCthp of everything after the header's length byte
  CrcXmodem streamcrc;  // CRCfbb of the compressed stream
  uint8_t checksum = 0; // 8-bit sum of the data bytes
  void start() {
    filecrc = CrcFeed{};
    streamcrc = CrcXmodem{};
    checksum = 0;
  }
  bool signature_intact() const;
};

// Results of the block readers.
inline constexpr int FBB_NEED_MORE = -1;   // the block is not complete yet
inline constexpr int FBB_BAD = 0;          // error names the text to send
inline constexpr int FBB_BLOCK = 1;        // one block read
inline constexpr int FBB_END = 2;          // the end marker (EOT) was read

// ---------------------------------------------------------------------------
// Sending

// SOH, length, title (cut to 80), 0, offset "%6lu", 0. The bytes after the
// length enter filecrc; with D the title's characters enter streamcrc.
std::string fbb_header_block(FbbTransfer& t, const FbbVariant& v, const std::string& title, uint32_t offset);
// STX, length (0 for 256), the bytes and, with the B1 and D1 marks, their
// own CRCfbb (low, high). The bytes enter filecrc and the checksum. n must be 1 to 256;
// otherwise nothing is built (an empty text).
std::string fbb_data_block(FbbTransfer& t, const FbbVariant& v, const uint8_t* bytes, size_t n);
// EOT, then with D and without B1 the filecrc (low, high), otherwise the
// two's complement of the checksum.
std::string fbb_end_block(const FbbTransfer& t, const FbbVariant& v);
// The data blocks and the end block of a compressed file (4-byte length and
// coded data) whose stream CRC is in t.streamcrc. With B1 the stream CRC
// (low first) goes in front; from a resume offset (stream positions, the two
// CRC bytes included) the length field follows and the file goes on at
// offset - 2. False (nothing built) for an offset that is not 0 and lies
// outside 6 to the stream's length: the partner asked for what cannot be.
bool fbb_data_blocks(FbbTransfer& t, const FbbVariant& v, const std::string& packed, uint32_t offset,
                     std::string& wire);

// ---------------------------------------------------------------------------
// Receiving

struct FbbHeader {
  std::string title;     // the first 79 characters
  uint32_t offset = 0;   // where the sender starts
};

// The receiving side of one message between header and end.
struct FbbReceive {
  uint32_t offset = 0;        // from the header
  size_t prefix_left = 0;     // B1 bytes in front of the new data still to come
  size_t crc_bytes = 0;       // stream CRC bytes received so far
  uint16_t rx_streamcrc = 0;  // the stream CRC the sender sent
  // Set up after the header: with B1 two bytes of stream CRC (and four of
  // the length field again when resuming) are not data for the fragment.
  void begin(const FbbVariant& v, uint32_t header_offset);
};

// Reads a header block. used tells how many bytes it took.
int fbb_read_header_block(FbbTransfer& t, const FbbVariant& v, const uint8_t* p, size_t n, size_t& used,
                          FbbHeader& out, const char*& error);
// Reads a data block or the end marker; payload receives the bytes that
// belong into the fragment file (the B1 prefix taken out).
int fbb_read_data_block(FbbTransfer& t, const FbbVariant& v, FbbReceive& rx, const uint8_t* p, size_t n,
                        size_t& used, std::string& payload, const char*& error);
// Reads the check after EOT: the checksum byte, or with D and without B1
// the filecrc.
int fbb_read_end_check(const FbbTransfer& t, const FbbVariant& v, const uint8_t* p, size_t n, size_t& used,
                       const char*& error);
// With B1: the stream CRC computed while receiving equals the one sent.
bool fbb_stream_crc_ok(const FbbTransfer& t, const FbbReceive& rx);

// Decimal value of a received offset text ("%6lu", blanks in front). False
// for more than 10 characters or anything but blanks and digits, or a value
// beyond 32 bits.
bool fbb_offset_value(const std::string& text, uint32_t& value);

}  // namespace qb
