// Execution contexts for tasks: a private stack with a guard page and a
// saved register set (annotated for AddressSanitizer). On x86-64 the switch
// saves only the callee-saved registers and leaves the signal mask alone (it
// is set once for the process); elsewhere it is ucontext's.
#pragma once
#include <cstddef>
#include <ucontext.h>

namespace qb {

struct Fiber {
  ucontext_t uc{};
  void* sp = nullptr;             // saved stack pointer (own switch)
  void (*entry)() = nullptr;      // where a new fiber starts
  void* stack_bottom = nullptr;   // lowest usable address of the stack
  size_t stack_size = 0;
  void* mapping = nullptr;        // whole mapping including the guard page
  size_t mapping_size = 0;
  void* asan_fake_stack = nullptr;
};

// Bytes at the low end of every stack filled with 0xAA: a task that reaches
// into them is about to overflow (the guard page below stops it for good).
inline constexpr size_t STACK_PAINT_BYTES = 4096;

// Creates a fiber with its own stack that starts in entry(). Only the lowest
// STACK_PAINT_BYTES are painted; the rest is touched only as the task uses it.
Fiber* fiber_create(size_t stack_size, void (*entry)());
// The deepest the fiber's stack has been used, in bytes: the pages of the
// stack that were ever touched (they stay resident).
size_t fiber_stack_used(const Fiber* f);
void fiber_destroy(Fiber* f);
// The fiber of the thread that runs the kernel's main loop.
Fiber* fiber_main();
// Saves the running context in from and resumes to. With from_exiting the
// running fiber will never be resumed again.
void fiber_switch(Fiber* from, Fiber* to, bool from_exiting = false);
// Must be the first call in a fiber's entry function.
void fiber_started();

}  // namespace qb
