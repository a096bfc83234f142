// Fragment files of the FBB forward: the compressed stream of a B1 transfer
// as far as it was received, kept so that the partner can resume it. Named
// "fwd/fbb/<call><nn>.lhb" (numbers 01 to 98), a 127-byte header record with
// the BID, then the stream from its length field on: stream position p lies
// at file position 125 + p.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "forward/fbb_blocks.h"

namespace qb {

inline constexpr const char* FBB_WORK_DIR = "fwd/fbb";
inline constexpr int FBB_FRAGMENT_FIRST = 1;
inline constexpr int FBB_FRAGMENT_LAST = 98;
inline constexpr size_t FBB_FRAGMENT_HEADER = 127;
inline constexpr int64_t FBB_FRAGMENT_STREAM_AT = 125;   // file position of stream position 0
inline constexpr int64_t FBB_FRAGMENT_MIN_SIZE = 2048;   // smaller ones are not worth resuming
inline constexpr int64_t FBB_FRAGMENT_BACK = 1151;       // header and 1024 bytes received again
inline constexpr int64_t FBB_FRAGMENT_MAX_AGE = 604800;  // seconds (7 days)

// "fwd/fbb/%s%02d.lhb", lower case.
std::string fbb_fragment_name(const char* call, int number);
// The header record: "RODIZOZO" at 0 and at 116, version "001" at 11, the
// BID (at most 12 characters) at 15, zeros elsewhere.
std::string fbb_fragment_header(const char* bid);

enum class FbbFragmentCheck { USABLE, SIGN_BROKEN, OTHER_VERSION, OTHER_BID };
FbbFragmentCheck fbb_fragment_header_check(const uint8_t* record, const char* bid);

// The offset to ask for when resuming from a fragment of this size (the
// last 1026 stream bytes it holds are received again); 0 below the minimum.
uint32_t fbb_resume_offset(int64_t fragment_size);

// The first fragment number of the partner without a file; 0 when all 98
// exist (traced "no fn").
int fbb_free_fragment_number(const char* call);

// Looks through every fragment number of the partner for one of this BID
// that can be resumed. Fragments older than 7 days, smaller than 2048 bytes,
// with a broken header or another version are deleted; one held by a task
// is passed over; one of another BID is kept. Answers the resume offset and
// sets number (0 and 0 when none).
uint32_t check_fragment(const char* call, const char* bid, int& number);

// Reads the first `offset` stream bytes back from an open fragment (a raw
// handle) into the checks as if they had just been received: with B1 into
// streamcrc from the third byte on, with D and without B1 into filecrc.
// Leaves the handle at the end of those bytes with anything behind them
// cut off, ready for the rest. False when the fragment is shorter (traced
// "fragment corrupted").
[[nodiscard]] bool fbb_fragment_replay(int handle, uint32_t offset, FbbTransfer& t, const FbbVariant& v);

}  // namespace qb
