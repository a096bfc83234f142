// Prompt macros: "%" and a letter in a prompt or beacon text.
#pragma once
#include <string>

namespace qb {

struct SessionContext;

// Text of macro letter c (without the "%"); an unknown letter stays as typed.
std::string chartomakro(char c, SessionContext* s);
// Expands a template into at most 79 characters.
std::string expand_macros(const char* tmpl, SessionContext* s);

}  // namespace qb
