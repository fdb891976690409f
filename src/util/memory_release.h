// Giving freed memory back to the system.
//
// By default the C library keeps freed blocks for reuse, and serves
// requests of up to 32 MiB (the limit grows as such blocks are freed) from
// its own heap, which it can only shrink from the top. A program that
// frees one phase's structures before building the next then keeps their
// pages resident: its peak counts the old phase's leftovers on top of the
// new phase's data. Giving every block back costs time instead: each new
// block comes as fresh pages, faulted in and zeroed by the kernel.
#pragma once

namespace vorlax {

enum class MemoryRelease {
  // Every block of 128 KiB or more is mapped on its own and unmapped when
  // freed, and the top of the heap goes back once 1 MiB of it is free: the
  // lowest peak, for phases that free and rebuild large structures (the
  // surface program's levels).
  kEager,
  // Blocks of 32 MiB or more are mapped on their own; smaller ones are
  // reused from the heap, whose top goes back once 64 MiB of it is free.
  // For work that takes and frees many blocks of a few MiB (the builder's
  // stages): measured with the same peak as kEager on the builder, and
  // without its page faults (about a tenth of the builder's time at 2M
  // samples).
  kLargeBlocks,
};

// Sets how freed memory goes back from now on. Call at the start of main,
// before the large allocations; a later call changes it for the blocks
// allocated after it. Either way all threads share one arena: the library
// trims only the first arena's top, and worker threads' arenas otherwise
// keep what they once held.
void releaseFreedMemory(MemoryRelease mode);

// Returns the free pages inside the heap to the system now (after a phase
// that freed many small blocks).
void trimFreedMemory();

}  // namespace vorlax
