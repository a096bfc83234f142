// Helpers shared by the submission files (send, savemail, notices).
#pragma once
#include <cstddef>
#include <string>

namespace qb::send_detail {

inline constexpr int TEXT_LINE_BUF = 302;

// weiterleiten through the forward hook; 2 (this box) without a forward.
int route_of(int mode, const char* to, std::string* fwdlist);
void set_text(char* dst, size_t size, const char* src);
// An empty BID or "NOBID": never looked up, never recorded.
bool is_nobid(const char* bid);
std::string upper_text(const char* t);

}  // namespace qb::send_detail
