#include "kernel/support/zero_fill.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernel/support/unit_dispatch.hpp"

namespace quilt::kernel {

void zero_fill(MutView<std::byte> bytes, PoolAccess pool) {
  platform::ThreadPool& thread_pool = pool();
  if (bytes.length() == 0) return;
  // Piece i covers offsets [i·P − lead, (i + 1)·P − lead) cut to the view, where lead is how far
  // the view starts past a boundary: every piece but the first starts on one. A view lies in the
  // address space, so lead + length does not wrap.
  const u64 lead = static_cast<u64>(reinterpret_cast<std::uintptr_t>(bytes.data()) % zero_fill_piece_bytes);
  const u64 length = bytes.length();
  const u64 pieces = (lead + length - 1) / zero_fill_piece_bytes + 1;
  auto zero_pieces = [&](u64 begin, u64 end) {
    const u64 first = begin == 0 ? 0 : begin * zero_fill_piece_bytes - lead;
    const u64 stop = std::min(length, end * zero_fill_piece_bytes - lead);
    std::memset(bytes.subview(first, stop - first).data(), 0, static_cast<std::size_t>(stop - first));
  };
  dispatch_units(thread_pool, pieces, zero_pieces);
}

}  // namespace quilt::kernel
