// FBB forward, the disk side of sending one compressed message: the plain
// text work file is compressed into the packed work file (the coder feeding
// the stream CRC), both work files go, and the data and end blocks are
// built from the offset the partner asked for.
#pragma once
#include <cstdint>
#include <string>

#include "forward/fbb_blocks.h"

namespace qb {

// The header block must already be built with t (with D its title is in
// the stream CRC). True: wire holds the data blocks and the end block.
// False: a local trouble (traced; error null) or an offset the stream does
// not have (error FBB_ERR_INTERNAL, the text for the partner).
[[nodiscard]] bool fbb_pack_and_frame(FbbTransfer& t, const FbbVariant& v, const char* plain_name, const char* packed_name,
                       uint32_t offset, std::string& wire, const char*& error);

}  // namespace qb
