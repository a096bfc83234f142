// Transfer: TRANSFER and CP move a stored message to another board or copy
// it to a user. A bulletin moved between bulletin boards keeps its file
// name, destination and BID, and its check-list line is re-pointed; anything
// else becomes a new message with a new BID and transfer header lines.
#pragma once
#include <string>

namespace qb {

// 1 transferred; 0 failed; -1 nothing to do. Works on the current message
// of the task (as mbchange selected it); the task's state is restored.
int mbtransfer(const char* target);

// A header line of a transferred personal mail as it is copied (own: the
// person transferring is the sender or a sysop).
std::string transfer_header_line(const std::string& line, bool own);

}  // namespace qb
