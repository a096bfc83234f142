// Execution contexts for tasks: a private stack with a guard page and a
// saved register set, switched with ucontext (annotated for AddressSanitizer).
#pragma once
#include <cstddef>
#include <ucontext.h>

namespace qb {

struct Fiber {
  ucontext_t uc{};
  void* stack_bottom = nullptr;   // lowest usable address of the stack
  size_t stack_size = 0;
  void* mapping = nullptr;        // whole mapping including the guard page
  size_t mapping_size = 0;
  void* asan_fake_stack = nullptr;
};

// Creates a fiber with its own stack (filled with 0xAA) that starts in entry().
Fiber* fiber_create(size_t stack_size, void (*entry)());
void fiber_destroy(Fiber* f);
// The fiber of the thread that runs the kernel's main loop.
Fiber* fiber_main();
// Saves the running context in from and resumes to. With from_exiting the
// running fiber will never be resumed again.
void fiber_switch(Fiber* from, Fiber* to, bool from_exiting = false);
// Must be the first call in a fiber's entry function.
void fiber_started();

}  // namespace qb
