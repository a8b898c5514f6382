// The row dispatch on its own: for every thread count and row count, the pieces cover each row
// exactly once, run their rows in increasing order, and the lowest failing row's failure wins.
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

#include "kernel/row_dispatch.hpp"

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

class RowDispatchSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RowDispatchSweep, PiecesCoverEveryRowExactlyOnce) {
  auto pool = start_pool(GetParam());
  const auto caller = std::this_thread::get_id();
  for (std::uint64_t rows : {0u, 1u, 2u, 3u, 5u, 17u, 64u, 1000u, 4099u}) {
    for (int repeat = 0; repeat < 5; ++repeat) {
      SCOPED_TRACE(testing::Message() << rows << " rows, " << GetParam() << " threads");
      PieceLog log;
      std::vector<std::atomic<int>> visits(rows);
      dispatch_rows(*pool, rows, [&](std::uint64_t begin, std::uint64_t end) {
        log.record(begin, end);
        for (std::uint64_t row = begin; row < end; ++row) visits[row].fetch_add(1, std::memory_order_relaxed);
      });
      for (std::uint64_t row = 0; row < rows; ++row) ASSERT_EQ(visits[row].load(), 1) << "row " << row;
      for (const Piece& piece : log.pieces) {
        ASSERT_LT(piece.begin, piece.end);
        // One row stays on the calling thread; more go to the pool while the caller only waits.
        if (rows == 1) {
          EXPECT_EQ(piece.thread, caller);
        } else {
          EXPECT_NE(piece.thread, caller);
        }
      }
      if (rows == 0) {
        EXPECT_TRUE(log.pieces.empty());
      }
    }
  }
}

struct RowFailure : std::runtime_error {
  explicit RowFailure(std::uint64_t failed_row) : std::runtime_error(std::to_string(failed_row)), row(failed_row) {}
  std::uint64_t row;
};

TEST_P(RowDispatchSweep, LowestFailingRowWinsAndNoPieceIsCutShort) {
  auto pool = start_pool(GetParam());
  constexpr std::uint64_t rows = 257;
  const std::vector<std::set<std::uint64_t>> failing_sets = {{0}, {256}, {128, 129}, {3, 200, 255}, {7, 8, 9, 250}};
  for (const auto& failing : failing_sets) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      std::vector<std::atomic<int>> computed(rows);
      PieceLog log;
      std::uint64_t reported = rows;
      try {
        dispatch_rows(*pool, rows, [&](std::uint64_t begin, std::uint64_t end) {
          log.record(begin, end);
          for (std::uint64_t row = begin; row < end; ++row) {
            if (failing.count(row) != 0) throw RowFailure(row);
            computed[row].fetch_add(1, std::memory_order_relaxed);
          }
        });
      } catch (const RowFailure& failure) {
        reported = failure.row;
      }
      ASSERT_EQ(reported, *failing.begin());
      // Every row before the lowest failing one is complete; each piece ran up to its own first
      // failing row, so a row is missing only if a failing row precedes it in its piece.
      for (const Piece& piece : log.pieces) {
        bool stopped = false;
        for (std::uint64_t row = piece.begin; row < piece.end; ++row) {
          stopped = stopped || failing.count(row) != 0;
          ASSERT_EQ(computed[row].load(), stopped ? 0 : 1) << "row " << row;
        }
      }
      for (std::uint64_t row = 0; row < *failing.begin(); ++row) ASSERT_EQ(computed[row].load(), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, RowDispatchSweep, ::testing::Values(1, 2, 3, 8));

}  // namespace
}  // namespace quilt::kernel
