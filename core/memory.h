// Task-owned memory: every longer-lived block is registered with a short
// name and an owner task, and freed with its owner.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace qb {

inline constexpr int MEM_OWNER_SYSTEM = 255;

void* t_malloc(size_t size, const char* name);
void t_free(void* address);
void* t_resize(void* address, size_t size);
void t_settaskid(void* address, int id);
void t_allfree(int id);
void t_free_deferred();
void t_reset_table();
std::string t_list_blocks(uint32_t options);  // the memory list, ready to print
// The block whose release is deferred while its task is being killed.
void t_set_killed_record(void* record);

// Introspection (status views and tests).
int t_block_count();            // used slots
int t_block_capacity();         // current size of the table
int t_owner_of(const void* address);  // -1 when not registered

// Typed helpers: construct an object inside a registered block.
template <class T, class... A>
T* t_new(const char* name, A&&... args) {
  void* p = t_malloc(sizeof(T), name);
  if (!p) return nullptr;
  return new (p) T(std::forward<A>(args)...);
}
template <class T>
void t_delete(T* p) {
  if (!p) return;
  p->~T();
  t_free(p);
}

}  // namespace qb
