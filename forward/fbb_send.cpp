// Sending one compressed FBB message from disk: see fbb_send.h.
#include "forward/fbb_send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/trace.h"
#include "forward/lzhuf.h"

namespace qb {

// Turns a plain text file into the data and end blocks ready for the line. The order matters:
// encoding updates t.streamcrc through the coder, and only then does fbb_data_blocks build the
// blocks from t and the packed bytes, which are held in memory as a whole. Both work files are
// deleted on success and on failure.
bool fbb_pack_and_frame(FbbTransfer& t, const FbbVariant& v, const char* plain_name, const char* packed_name,
                       uint32_t offset, std::string& wire, const char*& error) {
  note_function("fbb:tx_onemail");
  error = nullptr;
  wire.clear();
  bool packed_ok;
  {
    HuffCoder coder(&t.streamcrc);
    if (!coder.ok()) emit_trace(3, "fbb:tx_onemail", "huffman error");
    packed_ok = encode(coder.get(), plain_name, packed_name);
  }
  fdelete(plain_name);
  if (!packed_ok) {
    emit_trace(2, "fbb:tx_onemail", "encode %s", plain_name);
    fdelete(packed_name);
    return false;
  }
  std::string packed;
  {
    // The inner scope closes the file before it is deleted below.
    GuardedFile f(packed_name, "lrb");
    if (!f) {
      emit_trace(2, "fbb:tx_onemail", "open packedfile error");
      fdelete(packed_name);
      return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) packed.append(buf, n);
  }
  fdelete(packed_name);
  if (!fbb_data_blocks(t, v, packed, offset, wire)) {
    error = FBB_ERR_INTERNAL;
    return false;
  }
  return true;
}

}  // namespace qb
