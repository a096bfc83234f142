// 16-bit CRC over the CCITT polynomial 0x1021 (most significant bit first)
// in two register forms: the feed form of binary parts and 7PLUS lines, and
// CRC-16/XMODEM of the FBB forward.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qb {

extern const uint16_t crc_table[256];

class Crc16 {
 public:
  virtual ~Crc16() = default;
  virtual void update(uint8_t byte) = 0;
  virtual void update(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; i++) update(data[i]);
  }
  uint16_t value() const { return reg_; }
  uint16_t reg_ = 0;
};

class CrcFeed : public Crc16 {
 public:
  using Crc16::update;
  void update(uint8_t byte) override {
    reg_ = uint16_t(((reg_ << 8) | byte) ^ crc_table[reg_ >> 8]);
  }
};

class CrcXmodem : public Crc16 {
 public:
  using Crc16::update;
  void update(uint8_t byte) override {
    reg_ = uint16_t((reg_ << 8) ^ crc_table[(reg_ >> 8) ^ byte]);
  }
};

// Adds the file's bytes from offset to the end to the check.
void crc_file(Crc16& crc, const char* name, int64_t offset);

}  // namespace qb
