// The link daemon "logind": accepts connections on the box's calls and, at
// shutdown, says goodbye to every user and ends the program in order.
#pragma once

namespace qb {

void logind(char* parameter);

// The shutdown part of the link daemon, called when shutdown_flag is set.
void logind_shutdown();

}  // namespace qb
