// FBB forward, the disk side of receiving one compressed message: the
// fragment file that collects the stream (new, or resumed from the offset
// the box asked for), its fate when the transfer fails or is cut off, the
// check of the B1 stream CRC and the decompression into the plain text the
// store takes. A transfer cut off at any byte leaves either a fragment to
// resume (B1) or nothing; a fragment whose stream CRC is wrong goes, and
// nothing is decompressed from it.
#pragma once
#include <cstdint>
#include <string>

#include "forward/fbb_blocks.h"

namespace qb {

class FbbIncoming {
 public:
  FbbIncoming() = default;
  ~FbbIncoming();   // a fragment still open is closed and, with B1, kept
  FbbIncoming(const FbbIncoming&) = delete;
  FbbIncoming& operator=(const FbbIncoming&) = delete;

  // After the header block. Offset 0: the first free fragment number of the
  // partner, a new file with the header record. Otherwise the offset may not
  // exceed the one the box asked for ("*** Offset > filesize"), the fragment
  // is the one found for the proposal, and its first `offset` stream bytes
  // are read back into the checks. False: error() holds a text for the
  // partner, or is null for a local trouble that was traced.
  [[nodiscard]] bool begin(FbbTransfer& t, const FbbVariant& v, const char* call, const char* bid, uint32_t header_offset,
            uint32_t asked_offset, int fragment_number);
  // Appends the data of one block. False when the disk does not take it.
  [[nodiscard]] bool write(const std::string& payload);
  // A block failed: the fragment is closed and, unless B1, deleted.
  void fail();
  // The end check failed: the fragment goes.
  void discard();
  // After a good end check: with B1 the stream CRC must match ("*** CRCfbb
  // of file invalid", the fragment goes); then the fragment is decompressed
  // into plain_name and deleted. False when it failed.
  [[nodiscard]] bool finish(const FbbTransfer& t, const FbbReceive& rx, const char* plain_name);

  const char* error() const { return error_; }
  const std::string& name() const { return name_; }
  int number() const { return number_; }

 private:
  void close();
  FbbVariant v_;
  std::string name_;
  int number_ = 0;
  int handle_ = -1;
  const char* error_ = nullptr;
};

}  // namespace qb
