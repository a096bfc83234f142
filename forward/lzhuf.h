// The LZHUF coder of the compressed FBB forward: LZSS with adaptive Huffman
// coding of literals and match lengths and a fixed prefix code for the upper
// position bits, file to file. A compressed file is the 32-bit length of the
// plain data (least significant byte first) followed by the bit stream. Any
// LZHUF decoder with a 4096-byte window reads what the encoder writes; the
// decoder is the standard one. Every byte written is handed to a CRC object
// chosen by the caller.
//
// Each transfer owns its coder (about 46 kB of working areas, taken from the
// task allocator); coders of different tasks never wait for each other.
#pragma once
#include <cstdint>
#include <cstdio>

#include "store/crc.h"

namespace qb {

// Parameters shared by encoder and decoder.
inline constexpr int LZ_N = 4096;          // decoder window
inline constexpr int LZ_F = 60;            // longest match
inline constexpr int LZ_THRESHOLD = 2;     // a match is at least 3 bytes
inline constexpr int LZ_N_CHAR = 256 - LZ_THRESHOLD + LZ_F;   // 314 symbols
inline constexpr int LZ_T = LZ_N_CHAR * 2 - 1;                 // 627 tree nodes
inline constexpr int LZ_R = LZ_T - 1;                          // root
inline constexpr unsigned LZ_MAX_FREQ = 0x8000;
// Encoder window: positions fit the 12-bit position code with room to spare.
inline constexpr int LZ_EN = 2048;

// Largest plain length a compressed file may declare: the largest message
// the store takes (text and binary part). Anything above is refused before a
// byte is written.
uint32_t lzhuf_plain_limit();

// The coder of one transfer. Working areas in this order: "hu1" text ring,
// "hu2" left children, "hu3" right children and tree roots, "hu4" parents,
// "hu5" common-prefix lengths with the parent, "hu6" Huffman frequencies,
// "hu7" Huffman parents, "hu8" Huffman children.
struct Huff {
  uint8_t* text_buf = nullptr;   // 4155 bytes
  uint16_t* lson = nullptr;      // 4097
  uint16_t* rson = nullptr;      // 8193
  uint16_t* dad = nullptr;       // 4097
  uint8_t* same = nullptr;       // 4097
  uint16_t* freq = nullptr;      // 628
  uint16_t* prnt = nullptr;      // 941
  uint16_t* son = nullptr;       // 627
  FILE* infile = nullptr;
  FILE* outfile = nullptr;
  uint32_t textsize = 0;         // bytes read (encoder) or to produce (decoder)
  uint32_t codesize = 0;         // coded bytes written
  uint16_t match_position = 0;
  uint16_t match_length = 0;
  uint32_t getbuf = 0;           // bit input, most significant bit next
  uint8_t getlen = 0;
  uint8_t getzero = 0;           // zero bits in getbuf that lie past the input's end
  uint64_t putbuf = 0;           // bit output, the low putlen bits pending
  uint8_t putlen = 0;
  uint32_t counter = 0;          // bytes read and written (yield every 256)
  uint16_t longest_code = 0;     // most bits one symbol took in this encoding
  Crc16* crc = nullptr;          // receives every written byte
  uint16_t error = 0;            // 1 when a working area could not be had
  bool write_failed = false;
  bool input_ended = false;
};

// Takes the working areas; true when all were had (the error flag says the same).
bool huff_init(Huff& h, Crc16* crc);
void huff_free(Huff& h);

// True when done. An empty plain file is an error (only the length 0 is
// written).
[[nodiscard]] bool encode(Huff& h, const char* plain_name, const char* packed_name);
// Skips `skip` bytes of the packed file, reads the length and decodes
// exactly that many bytes. Refused (false): a missing header, a length of 0 or
// above lzhuf_plain_limit(), a disk without room for the result, and a
// stream that ends before the length is reached (the partial output is
// removed, never padded).
[[nodiscard]] bool decode(Huff& h, const char* packed_name, const char* plain_name, long skip);

// Owner of one coder: huff_init on construction, huff_free on destruction.
class HuffCoder {
 public:
  explicit HuffCoder(Crc16* crc) { (void)huff_init(h_, crc); }   // ok() tells
  ~HuffCoder() { huff_free(h_); }
  HuffCoder(const HuffCoder&) = delete;
  HuffCoder& operator=(const HuffCoder&) = delete;
  bool ok() const { return h_.error == 0; }
  Huff& get() { return h_; }
 private:
  Huff h_;
};

}  // namespace qb
