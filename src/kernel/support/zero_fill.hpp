// Zeroing new memory on the pool's threads, so that its pages are faulted in side by side.
//
// Memory just allocated has no pages behind it yet: the thread that writes a page first takes the
// page fault, and the kernel clears the whole page on that thread. Where the allocation is backed
// by 2 MiB pages (NumPy asks for them for large arrays), one such fault clears 2 MiB while every
// other thread writing into the same page waits.
// A caller that then fills the memory a few hundred KiB at a time, each part on all threads, pays
// those faults one after another. Zeroing the buffer first, in pieces that end on 2 MiB
// boundaries, has each thread fault its own pages.
#pragma once

#include <cstddef>

#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// The pieces' boundaries: the largest page size an allocation is backed by, so that no page is
// shared by two pieces.
inline constexpr u64 zero_fill_piece_bytes = u64{1} << 21;

// Writes zero over every byte of `bytes`, in pieces [⌊a⌋, ⌊a⌋ + 2 MiB) of the address space cut
// to the view; more than one piece runs on the pool. Nothing outside the view is written.
void zero_fill(MutView<std::byte> bytes, PoolAccess pool);

}  // namespace quilt::kernel
