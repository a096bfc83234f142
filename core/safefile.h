// Replacing a file so that a readable version exists at every moment: the
// new file is flushed to disk, the previous one is kept as a hard link under
// the backup name (when one is given), and the new file is renamed over it.
#pragma once
#include <cstdint>
#include <cstdio>

namespace qb {

// Flushes a file (by name) to disk; true on success.
[[nodiscard]] bool fsync_path(const char* path);
// true on success; on failure the target is unchanged (traced under name)
// and tmp is left for the caller.
[[nodiscard]] bool safe_replace(const char* tmp, const char* target, const char* bak, const char* name);
// Full reads and writes at an offset of a raw handle; true when all n bytes
// were moved.
[[nodiscard]] bool pread_full(int fd, void* buf, size_t n, int64_t off);
[[nodiscard]] bool pwrite_full(int fd, const void* buf, size_t n, int64_t off);
int64_t fd_size(int fd);

// Little-endian field access for on-disk records.
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// A text field of width n: copied up to its terminator, zero-filled.
void put_text(uint8_t* p, size_t n, const char* s);
// Reads a text field of width n into out (n + 1 bytes, always terminated).
void get_text(const uint8_t* p, size_t n, char* out);

}  // namespace qb
