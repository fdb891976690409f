// Giving freed memory back to the system.
//
// By default the C library keeps freed blocks for reuse, and serves
// requests of up to 32 MiB (the limit grows as such blocks are freed) from
// its own heap, which it can only shrink from the top. A program that
// frees one phase's structures before building the next then keeps their
// pages resident: its peak counts the old phase's leftovers on top of the
// new phase's data.
#pragma once

// Has every block of 128 KiB or more mapped on its own (and unmapped when
// freed), and the top of the heap returned once 1 MiB of it is free. Call
// once at the start of main, before the large allocations.
void releaseFreedMemoryEagerly();

// Returns the free pages inside the heap to the system now (after a phase
// that freed many small blocks).
void trimFreedMemory();
