// Message text reception: reads the text of the task's current message from
// the session input into its open file, recognising end markers, abandon and
// acknowledgement requests, 7PLUS and HTML content, binary parts, and the
// R: lines of mail from neighbour boxes.
#pragma once
#include <cstdio>

namespace qb {

inline constexpr int TEXT_LINE_MAX = 300;

// A text line that could not be written (or a file that could not be
// closed): the message is dropped because the store failed, not by a rule.
inline constexpr int TEXT_WRITE_FAILED = -1;
// 1 when the sender asked for an acknowledgement, otherwise 0 or
// TEXT_WRITE_FAILED. The file is closed on return; lines and size are 0
// when the message is to be dropped.
int writetext(FILE* f);
// writebin's answer when the part could not be written (the message file,
// or no room on the disk for it): a store failure, not a bad part.
inline constexpr long BIN_WRITE_FAILED = -1;
// Receives the binary part announced by a "#BIN#" line; its length, 0 on a
// CRC mismatch, a part cut off or a part above the size limit, or
// BIN_WRITE_FAILED. The file is closed on return.
long writebin(const char* binline, FILE* f);

}  // namespace qb
