// Task-owned memory blocks. The table grows as needed (hundreds of sessions
// must fit); slot numbers stay stable while a block lives.
#include "core/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "core/box.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qb {

namespace {

// One slot of the table, known by its index in blocks. A used slot is also reachable through
// by_address; an unused one has its index in free_slots. The name holds four characters and a
// terminator.
struct Block {
  void* address = nullptr;
  char name[5] = {};
  int owner = MEM_OWNER_SYSTEM;
  size_t size = 0;
  bool used = false;
};

constexpr size_t INITIAL_SLOTS = 150;
std::vector<Block> blocks(INITIAL_SLOTS);
// Stored in descending order, so the lowest number sits at the back, where take_slot pops it
// cheaply.
std::vector<size_t> free_slots;          // reusable slot numbers, lowest first
std::unordered_map<void*, size_t> by_address;
size_t used_count = 0;
// The one block waiting for t_free_deferred, or null.
void* nextfree = nullptr;
void* killed_record = nullptr;

void rebuild_free_list() {
  free_slots.clear();
  for (size_t i = blocks.size(); i-- > 0;)
    if (!blocks[i].used) free_slots.push_back(i);
}

// Doubles the table when no slot is free: 150 becomes 300, and slot 150 is handed out next. The
// caller must mark the slot used and raise used_count.
size_t take_slot() {
  if (free_slots.empty()) {
    size_t old = blocks.size();
    blocks.resize(old * 2);
    for (size_t i = blocks.size(); i-- > old;) free_slots.push_back(i);
  }
  size_t s = free_slots.back();
  free_slots.pop_back();
  return s;
}

// Expects the memory to be freed and the by_address entry gone already. Releasing 4 into 9, 5, 2
// gives 9, 5, 4, 2.
void release_slot(size_t s) {
  blocks[s] = Block{};
  // Keep the free list ordered so the lowest slot is reused first.
  auto it = std::lower_bound(free_slots.begin(), free_slots.end(), s, std::greater<size_t>());
  free_slots.insert(it, s);
  used_count--;
}

// Runs during static initialization, after the tables declared above it. Without it the first
// take_slot would find an empty list and double the table at once.
struct InitFree {
  InitFree() { rebuild_free_list(); }
} init_free;

}  // namespace

void* t_malloc(size_t size, const char* name) {
  // Taken before the reference below, because growing the vector would leave an earlier reference
  // dangling.
  size_t s = take_slot();
  void* p = std::malloc(size ? size : 1);
  Block& b = blocks[s];
  b.used = true;
  b.address = p;
  std::strncpy(b.name, name ? name : "", 4);
  b.name[4] = 0;
  // Blocks named with a leading '*', or made while no task is current, belong to the system and so
  // outlive the task that asked for them.
  b.owner = (name && name[0] == '*') || current_task < 0 ? MEM_OWNER_SYSTEM : current_task;
  b.size = size;
  used_count++;
  if (!p) {
    release_slot(s);
    emit_trace(3, "t_malloc", "%s fail %ld Bytes", name ? name : "", static_cast<long>(size));
    return nullptr;
  }
  by_address[p] = s;
  return p;
}

void t_free(void* address) {
  if (!address) {
    emit_trace(2, "t_free", "blk NULL pointer");
    return;
  }
  auto it = by_address.find(address);
  if (it == by_address.end()) {
    emit_trace(2, "t_free", "%p no alloc", address);
    return;
  }
  size_t s = it->second;
  by_address.erase(it);
  std::free(address);
  release_slot(s);
}

// Slot, name and owner survive a move. On failure the old block stays valid and registered. A null
// address is refused, unlike with realloc.
void* t_resize(void* address, size_t size) {
  auto it = by_address.find(address);
  if (it == by_address.end()) {
    emit_trace(3, "realloc", "%p no alloc", address);
    return nullptr;
  }
  size_t s = it->second;
  void* p = std::realloc(address, size ? size : 1);
  if (!p) {
    emit_trace(3, "realloc", "%s fail %u Bytes", blocks[s].name, static_cast<unsigned>(size));
    return nullptr;
  }
  by_address.erase(it);
  by_address[p] = s;
  blocks[s].address = p;
  blocks[s].size = size;
  return p;
}

void t_settaskid(void* address, int id) {
  if (!address) {
    emit_trace(2, "t_settaskid", "blk NULL pointer");
    return;
  }
  auto it = by_address.find(address);
  if (it == by_address.end()) {
    emit_trace(2, "t_settaskid", "%p no alloc", address);
    return;
  }
  blocks[it->second].owner = id;
}

void t_set_killed_record(void* record) { killed_record = record; }

// Frees raw memory without running destructors, so an object from t_new that holds other resources
// must go through t_delete first.
void t_allfree(int id) {
  for (size_t s = 0; s < blocks.size(); s++) {
    Block& b = blocks[s];
    if (!b.used || b.owner != id) continue;
    if (b.address && b.address == killed_record) {
      if (nextfree) {
        emit_trace(2, "t_allfree", "nextfree busy");
        continue;
      }
      nextfree = b.address;
      // With the system as owner, a later t_allfree for the same task id cannot free the block
      // while nextfree still points to it.
      b.owner = MEM_OWNER_SYSTEM;   // freed by t_free_deferred
      continue;
    }
    by_address.erase(b.address);
    std::free(b.address);
    release_slot(s);
  }
  // Cleared on each call, so the record must be set again before the next kill.
  killed_record = nullptr;
}

// Must run before another killed record is deferred, since only one can wait.
void t_free_deferred() {
  if (!nextfree) return;
  void* p = nextfree;
  nextfree = nullptr;
  t_free(p);
}

// Drops the records without freeing their memory; t_free no longer knows addresses handed out
// earlier.
void t_reset_table() {
  blocks.assign(INITIAL_SLOTS, Block{});
  by_address.clear();
  used_count = 0;
  nextfree = nullptr;
  rebuild_free_list();
}

int t_block_count() { return static_cast<int>(used_count); }
int t_block_capacity() { return static_cast<int>(blocks.size()); }

int t_owner_of(const void* address) {
  auto it = by_address.find(const_cast<void*>(address));
  return it == by_address.end() ? -1 : blocks[it->second].owner;
}

std::string t_list_blocks(uint32_t options) {
  auto has = [options](char c) { return (options >> (c - 'A')) & 1; };
  std::vector<size_t> order;
  for (size_t s = 0; s < blocks.size(); s++)
    if (blocks[s].used) order.push_back(s);
  // The first match in the order S, A, T, N decides. Only slot numbers are sorted, so the table
  // stays untouched, and ties keep slot order.
  if (has('S'))
    std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) { return blocks[a].size < blocks[b].size; });
  else if (has('A'))
    std::stable_sort(order.begin(), order.end(),
                     [](size_t a, size_t b) { return blocks[a].address < blocks[b].address; });
  else if (has('T'))
    std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) { return blocks[a].owner < blocks[b].owner; });
  else if (has('N'))
    std::stable_sort(order.begin(), order.end(),
                     [](size_t a, size_t b) { return std::strcmp(blocks[a].name, blocks[b].name) < 0; });
  std::string out = "Blk  Size Address  Task Name\n";
  for (size_t s : order) {
    const Block& b = blocks[s];
    // Prints only the low 32 bits of the address, to keep the column at eight digits.
    out += strformat("%3d %5u %08lX%5d %s\n", static_cast<int>(s), static_cast<unsigned>(b.size),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b.address) & 0xFFFFFFFFul), b.owner,
                     b.name);
  }
  out += strformat("%d of %d blocks used\n", static_cast<int>(used_count), static_cast<int>(blocks.size()));
  return out;
}

}  // namespace qb
