// How many pieces a call's work is cut into for the unit dispatch, and where each piece begins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilt::kernel {

// About four pieces per thread, so that threads that come late or run slow still find work, but
// none smaller than `least_per_piece` items (one piece for less: the dispatch computes a single
// piece on the calling thread, with no hand-over to the pool), and never more pieces than items.
inline std::uint64_t piece_count(std::uint64_t items, std::uint64_t least_per_piece, std::size_t threads) noexcept {
  const std::uint64_t wanted = 4 * static_cast<std::uint64_t>(threads == 0 ? 1 : threads);
  const std::uint64_t affordable = items / (least_per_piece == 0 ? 1 : least_per_piece);
  const std::uint64_t pieces = affordable < wanted ? affordable : wanted;
  return pieces == 0 ? (items == 0 ? 0 : 1) : pieces;
}

// The first item of piece `piece` of `pieces` over `items` items: ⌊piece·items / pieces⌋, so
// consecutive pieces partition the items and differ in size by at most one.
inline std::uint64_t piece_begin(std::uint64_t piece, std::uint64_t pieces, std::uint64_t items) noexcept {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(piece) * items / pieces);
}

}  // namespace quilt::kernel
