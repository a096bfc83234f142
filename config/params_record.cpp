/*
 * Holds the one settings record, which clear_parameters overwrites with zero bytes.
 */
#include "config/params.h"

#include <cstring>

namespace qb {

BoxParameters params;

void clear_parameters() { std::memset(&params, 0, sizeof params); }

}  // namespace qb
