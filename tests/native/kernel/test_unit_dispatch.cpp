// The unit dispatch on its own: for every thread count and unit count, the pieces cover each unit
// exactly once, run their units in increasing order, and the lowest failing unit's failure wins.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/support/unit_dispatch.hpp"

namespace quilt::kernel {
namespace {

struct Piece {
  std::uint64_t begin;
  std::uint64_t end;
  std::thread::id thread;
};

// Records every piece the dispatch hands out, from any thread.
struct PieceLog {
  std::mutex mutex;
  std::vector<Piece> pieces;

  void record(std::uint64_t begin, std::uint64_t end) {
    std::lock_guard lock(mutex);
    pieces.push_back({begin, end, std::this_thread::get_id()});
  }
};

platform::Owned<platform::ThreadPool> start_pool(std::size_t threads) {
  platform::PoolStart started = platform::ThreadPool::start(platform::PoolConfig{threads, 2 * 1024 * 1024});
  EXPECT_TRUE(started.pool) << started.failure;
  return std::move(started.pool);
}

class UnitDispatchSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UnitDispatchSweep, PiecesCoverEveryUnitExactlyOnce) {
  auto pool = start_pool(GetParam());
  const auto caller = std::this_thread::get_id();
  for (std::uint64_t units : {0u, 1u, 2u, 3u, 5u, 17u, 64u, 1000u, 4099u}) {
    for (int repeat = 0; repeat < 5; ++repeat) {
      SCOPED_TRACE(testing::Message() << units << " units, " << GetParam() << " threads");
      PieceLog log;
      std::vector<std::atomic<int>> visits(units);
      dispatch_units(*pool, units, [&](std::uint64_t begin, std::uint64_t end) {
        log.record(begin, end);
        for (std::uint64_t unit = begin; unit < end; ++unit) visits[unit].fetch_add(1, std::memory_order_relaxed);
      });
      for (std::uint64_t unit = 0; unit < units; ++unit) ASSERT_EQ(visits[unit].load(), 1) << "unit " << unit;
      for (const Piece& piece : log.pieces) {
        ASSERT_LT(piece.begin, piece.end);
        // One unit stays on the calling thread; more go to the pool while the caller only waits.
        if (units == 1) {
          EXPECT_EQ(piece.thread, caller);
        } else {
          EXPECT_NE(piece.thread, caller);
        }
      }
      if (units == 0) {
        EXPECT_TRUE(log.pieces.empty());
      }
    }
  }
}

struct UnitFailure : std::runtime_error {
  explicit UnitFailure(std::uint64_t failed_unit)
      : std::runtime_error(std::to_string(failed_unit)), unit(failed_unit) {}
  std::uint64_t unit;
};

TEST_P(UnitDispatchSweep, LowestFailingUnitWinsAndNoPieceIsCutShort) {
  auto pool = start_pool(GetParam());
  constexpr std::uint64_t units = 257;
  const std::vector<std::set<std::uint64_t>> failing_sets = {{0}, {256}, {128, 129}, {3, 200, 255}, {7, 8, 9, 250}};
  for (const auto& failing : failing_sets) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      std::vector<std::atomic<int>> computed(units);
      PieceLog log;
      std::uint64_t reported = units;
      try {
        dispatch_units(*pool, units, [&](std::uint64_t begin, std::uint64_t end) {
          log.record(begin, end);
          for (std::uint64_t unit = begin; unit < end; ++unit) {
            if (failing.count(unit) != 0) throw UnitFailure(unit);
            computed[unit].fetch_add(1, std::memory_order_relaxed);
          }
        });
      } catch (const UnitFailure& failure) {
        reported = failure.unit;
      }
      ASSERT_EQ(reported, *failing.begin());
      // Every unit before the lowest failing one is complete; each piece ran up to its own first
      // failing unit, so a unit is missing only if a failing unit precedes it in its piece.
      for (const Piece& piece : log.pieces) {
        bool stopped = false;
        for (std::uint64_t unit = piece.begin; unit < piece.end; ++unit) {
          stopped = stopped || failing.count(unit) != 0;
          ASSERT_EQ(computed[unit].load(), stopped ? 0 : 1) << "unit " << unit;
        }
      }
      for (std::uint64_t unit = 0; unit < *failing.begin(); ++unit) ASSERT_EQ(computed[unit].load(), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, UnitDispatchSweep, ::testing::Values(1, 2, 3, 8));

}  // namespace
}  // namespace quilt::kernel
