// FBB block framing: see fbb_blocks.h.
#include "forward/fbb_blocks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qb {

// Builds and parses the blocks of one compressed message, with the running sums kept in the
// FbbTransfer that is handed from call to call. A sender builds the header block first and then
// calls fbb_data_blocks, which cuts up the packed file and adds the end block. A receiver reads
// the header, sets up FbbReceive with its offset, reads data blocks until FBB_END, then reads the
// end check and, with B1, compares the stream CRC. The order matters because the CRCs depend on
// the sequence of bytes fed to them.
bool FbbTransfer::signature_intact() const { return std::memcmp(signature, FBB_TRANSFER_SIGNATURE, 10) == 0; }

std::string fbb_header_block(FbbTransfer& t, const FbbVariant& v, const std::string& title, uint32_t offset) {
  // A title without a zero byte makes find return npos, so the minimum is then the 80-character
  // limit. An embedded zero ends the title early, because the receiver takes the first zero as its
  // end.
  std::string name = title.substr(0, std::min(title.find('\0'), FBB_TITLE_MAX));
  char off[16];
  std::snprintf(off, sizeof off, "%6lu", static_cast<unsigned long>(offset));
  std::string body = name;
  body += '\0';
  body += off;
  body += '\0';
  std::string block;
  block += static_cast<char>(FBB_SOH);
  // The length fits one byte: at most 80 title characters, 10 offset digits and two zeros make 92.
  // A 5-character title with offset 0 gives 5 + 1 + 6 + 1 = 13.
  block += static_cast<char>(body.size());
  block += body;
  t.filecrc.update(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (v.d) t.streamcrc.update(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return block;
}

std::string fbb_data_block(FbbTransfer& t, const FbbVariant& v, const uint8_t* bytes, size_t n) {
  if (n == 0 || n > FBB_BLOCK_MAX) return {};
  std::string block;
  block.reserve(n + 4);
  block += static_cast<char>(FBB_STX);
  // A full block of 256 bytes wraps to 0 here, and fbb_read_data_block turns that 0 back into 256.
  // This is why an empty block cannot be expressed and n == 0 is refused.
  block += static_cast<char>(n & 0xFF);
  CrcXmodem own;
  for (size_t i = 0; i < n; i++) {
    t.filecrc.update(bytes[i]);
    t.checksum = static_cast<uint8_t>(t.checksum + bytes[i]);
    own.update(bytes[i]);
  }
  block.append(reinterpret_cast<const char*>(bytes), n);
  // The block CRC is read only when the B1 mark comes with D1, so it is
  // sent only then: a D1 partner without B1 would otherwise take the two
  // CRC bytes for the next block's id.
  if (v.b1 && v.d1) {
    block += static_cast<char>(own.value() & 0xFF);
    block += static_cast<char>(own.value() >> 8);
  }
  return block;
}

std::string fbb_end_block(const FbbTransfer& t, const FbbVariant& v) {
  std::string block;
  block += static_cast<char>(FBB_EOT);
  if (v.d && !v.b1) {
    block += static_cast<char>(t.filecrc.value() & 0xFF);
    block += static_cast<char>(t.filecrc.value() >> 8);
  } else {
    // Adding this byte to the receiver's sum must give 0 modulo 256: a checksum of 0x30 sends
    // 0xD0. The mask covers checksum 0, where 256 becomes 0.
    block += static_cast<char>((256 - t.checksum) & 0xFF);
  }
  return block;
}

bool fbb_data_blocks(FbbTransfer& t, const FbbVariant& v, const std::string& packed, uint32_t offset,
                     std::string& wire) {
  wire.clear();
  std::string prefix;
  size_t from = 0;
  if (v.b1) {
    // This value must already be final, since fbb_data_block feeds filecrc and checksum but never
    // streamcrc.
    uint16_t crc = t.streamcrc.value();
    prefix += static_cast<char>(crc & 0xFF);
    prefix += static_cast<char>(crc >> 8);
    if (offset != 0) {
      // The smallest resume point is 6, just behind the two CRC bytes and the four length bytes
      // that the prefix repeats. An offset of packed.size() + 2 is still accepted and sends the
      // prefix alone.
      if (offset < 6 || packed.size() < 4 || offset - 2 > packed.size()) return false;
      prefix += packed.substr(0, 4);
      from = offset - 2;
    }
  } else if (offset != 0) {
    return false;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(packed.data());
  std::string first = prefix;
  // The prefix shares the first block with file data, so less of the file fits there. With B1,
  // offset 0 and 600 packed bytes, the blocks carry 2 + 254, 256 and 90 bytes.
  size_t take = std::min(FBB_BLOCK_MAX - prefix.size(), packed.size() - from);
  first.append(packed, from, take);
  from += take;
  if (!first.empty()) {
    wire += fbb_data_block(t, v, reinterpret_cast<const uint8_t*>(first.data()), first.size());
  }
  while (from < packed.size()) {
    size_t n = std::min(FBB_BLOCK_MAX, packed.size() - from);
    wire += fbb_data_block(t, v, data + from, n);
    from += n;
  }
  wire += fbb_end_block(t, v);
  return true;
}

void FbbReceive::begin(const FbbVariant& v, uint32_t header_offset) {
  offset = header_offset;
  prefix_left = v.b1 ? (header_offset ? 6 : 2) : 0;
  crc_bytes = 0;
  rx_streamcrc = 0;
}

bool fbb_offset_value(const std::string& text, uint32_t& value) {
  if (text.size() > FBB_OFFSET_TEXT_MAX) return false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') i++;
  // Ten digits at most reach 9999999999, which 64 bits hold, so the range test after the loop sees
  // the true number. Empty or all-blank text yields 0, and value stays untouched on failure.
  uint64_t v = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

int fbb_read_header_block(FbbTransfer& t, const FbbVariant& v, const uint8_t* p, size_t n, size_t& used,
                          FbbHeader& out, const char*& error) {
  used = 0;
  error = nullptr;
  if (n < 1) return FBB_NEED_MORE;
  if (p[0] != FBB_SOH) {
    error = FBB_ERR_NO_SOH;
    return FBB_BAD;
  }
  if (n < 2) return FBB_NEED_MORE;
  size_t len = p[1];
  // Up to here no sum has changed, so after FBB_NEED_MORE the caller can repeat the call with the
  // same bytes and more behind them.
  if (n < 2 + len) return FBB_NEED_MORE;
  used = 2 + len;
  const uint8_t* body = p + 2;
  t.filecrc.update(body, len);
  size_t z1 = 0;
  while (z1 < len && body[z1] != 0) z1++;
  out.title.assign(reinterpret_cast<const char*>(body), std::min(z1, FBB_TITLE_KEPT));
  // The CRC takes the title at its full received length, not the shortened copy in out.title,
  // because the sender's CRC covers up to 80 characters.
  if (v.b1 && v.d) t.streamcrc.update(body, z1);
  std::string off;
  if (z1 < len) {
    size_t z2 = z1 + 1;
    while (z2 < len && body[z2] != 0) z2++;
    off.assign(reinterpret_cast<const char*>(body + z1 + 1), z2 - z1 - 1);
  }
  // Tested ahead of fbb_offset_value, which would also refuse it, so that the partner gets the
  // more specific error text. A body without a zero leaves off empty and means offset 0.
  if (off.size() > FBB_OFFSET_TEXT_MAX) {
    error = FBB_ERR_OFFSET_LONG;
    return FBB_BAD;
  }
  if (!fbb_offset_value(off, out.offset)) {
    error = FBB_ERR_HEADER;
    return FBB_BAD;
  }
  return FBB_BLOCK;
}

int fbb_read_data_block(FbbTransfer& t, const FbbVariant& v, FbbReceive& rx, const uint8_t* p, size_t n,
                        size_t& used, std::string& payload, const char*& error) {
  used = 0;
  error = nullptr;
  payload.clear();
  if (n < 1) return FBB_NEED_MORE;
  if (p[0] == FBB_EOT) {
    // Only the marker is consumed; the check bytes behind it are left for fbb_read_end_check.
    used = 1;
    return FBB_END;
  }
  if (p[0] != FBB_STX) {
    error = FBB_ERR_BLOCK_ID;
    return FBB_BAD;
  }
  if (n < 2) return FBB_NEED_MORE;
  size_t len = p[1] ? p[1] : 256;
  bool block_crc = v.b1 && v.d1;
  size_t total = 2 + len + (block_crc ? 2 : 0);
  if (n < total) return FBB_NEED_MORE;
  const uint8_t* data = p + 2;
  // The block CRC is compared before the loop below, so a damaged block changes neither the sums
  // nor the prefix state.
  if (block_crc) {
    CrcXmodem own;
    own.update(data, len);
    uint16_t sent = static_cast<uint16_t>(data[len] | (data[len + 1] << 8));
    if (sent != own.value()) {
      error = FBB_ERR_BLOCK_CRC;
      used = total;
      return FBB_BAD;
    }
  }
  used = total;
  for (size_t i = 0; i < len; i++) {
    uint8_t b = data[i];
    t.checksum = static_cast<uint8_t>(t.checksum + b);
    t.filecrc.update(b);
    // Prefix bytes count in checksum and filecrc but stay out of streamcrc and payload. The
    // counters live in rx, so the prefix may be spread over several blocks, and a block holding
    // nothing else returns FBB_BLOCK with an empty payload. The CRC arrives low byte first: 0x34,
    // 0x12 becomes 0x1234.
    if (rx.prefix_left > 0) {
      rx.prefix_left--;
      if (rx.crc_bytes < 2) {
        rx.rx_streamcrc = static_cast<uint16_t>(rx.rx_streamcrc | (b << (8 * rx.crc_bytes)));
        rx.crc_bytes++;
      }
      continue;
    }
    t.streamcrc.update(b);
    payload += static_cast<char>(b);
  }
  return FBB_BLOCK;
}

int fbb_read_end_check(const FbbTransfer& t, const FbbVariant& v, const uint8_t* p, size_t n, size_t& used,
                       const char*& error) {
  used = 0;
  error = nullptr;
  if (v.d && !v.b1) {
    if (n < 2) return FBB_NEED_MORE;
    used = 2;
    if (static_cast<uint16_t>(p[0] | (p[1] << 8)) != t.filecrc.value()) {
      error = FBB_ERR_FILE_CRC;
      return FBB_BAD;
    }
    return FBB_BLOCK;
  }
  if (n < 1) return FBB_NEED_MORE;
  used = 1;
  if (((p[0] + t.checksum) & 0xFF) != 0) {
    error = FBB_ERR_FILE_SUM;
    return FBB_BAD;
  }
  return FBB_BLOCK;
}

bool fbb_stream_crc_ok(const FbbTransfer& t, const FbbReceive& rx) {
  // Requiring both CRC bytes makes a stream that ended too early fail, even if the computed CRC
  // happens to equal the partly filled value.
  return rx.crc_bytes == 2 && t.streamcrc.value() == rx.rx_streamcrc;
}

}  // namespace qb
