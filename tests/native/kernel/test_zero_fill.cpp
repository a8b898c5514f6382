// The zero fill against its view: every byte inside zeroed and none outside written, for views
// that start on, just before and between the 2 MiB boundaries its pieces end on, on one thread and
// on a pool's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/support/zero_fill.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

constexpr std::byte untouched_byte{0xA5};
constexpr u64 piece = zero_fill_piece_bytes;

struct ZeroFillCase {
  const char* name;
  u64 lead;  // how far the view starts past a 2 MiB boundary
  u64 length;
};

const ZeroFillCase zero_fill_cases[] = {
    {"empty", 5, 0},
    {"one_byte_before_a_boundary", piece - 1, 1},
    {"two_bytes_across_a_boundary", piece - 1, 2},
    {"one_whole_piece", 0, piece},
    {"pieces_cut_at_both_ends", 12345, 3 * piece + 456},
    {"whole_pieces_only", 0, 5 * piece},
};

TEST(ZeroFill, ZeroesExactlyItsViewWhereverItsPiecesEnd) {
  // Room for the largest case after a boundary, one piece before it, and one after it.
  std::vector<std::byte> storage(8 * piece);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  const u64 boundary = (piece - address % piece) % piece + piece;
  for (const std::size_t pool_index : {std::size_t{0}, testing_support::sized_pool_threads.size() - 1}) {
    platform::ThreadPool* pool = testing_support::sized_pool(pool_index);
    ASSERT_NE(pool, nullptr);
    auto access = [pool]() -> platform::ThreadPool& { return *pool; };
    for (const ZeroFillCase& zero_case : zero_fill_cases) {
      SCOPED_TRACE(zero_case.name);
      SCOPED_TRACE(testing_support::sized_pool_threads[pool_index]);
      std::fill(storage.begin(), storage.end(), untouched_byte);
      const u64 first = boundary + zero_case.lead;
      zero_fill(MutView<std::byte>(storage.data() + first, zero_case.length), PoolAccess(access));
      const auto begin = storage.begin() + static_cast<std::ptrdiff_t>(first);
      const auto end = begin + static_cast<std::ptrdiff_t>(zero_case.length);
      EXPECT_EQ(std::find_if(begin, end, [](std::byte value) { return value != std::byte{0}; }), end)
          << "a byte of the view was left unzeroed";
      auto written = [](std::byte value) { return value != untouched_byte; };
      EXPECT_EQ(std::find_if(storage.begin(), begin, written), begin) << "a byte before the view was written";
      EXPECT_EQ(std::find_if(end, storage.end(), written), storage.end()) << "a byte after the view was written";
    }
  }
}

}  // namespace
}  // namespace quilt::kernel
