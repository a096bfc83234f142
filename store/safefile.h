// Board path names of the store. The file replacement and record-field
// helpers the store uses are in core/safefile.h.
#pragma once
#include "core/safefile.h"

namespace qb {

// 1 when every component of a board path ("/"-separated) is 1 to 8
// letters, digits, "-" or "_".
int board_name_ok(const char* path);

}  // namespace qb
