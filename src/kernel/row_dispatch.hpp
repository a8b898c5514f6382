// Distribution of a call's output rows over the pool.
#pragma once

#include <cstdint>

#include "platform/function_ref.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// Runs `compute_rows` over rows [0, row_count), split into pieces [begin, end) that together cover
// every row exactly once; each piece computes its rows in increasing order on one thread.
//
// No rows: nothing runs. One row: the calling thread computes it and the pool runs nothing. More:
// the rows are halved recursively on the pool while the calling thread waits. Splitting is
// adaptive: a piece is split only while it has at least two rows and budget left; the budget
// starts at the thread count, halves at every split, and is renewed to at least the thread count
// for a piece that another thread took up, so work keeps dividing where threads come for it.
//
// When pieces fail, every piece still runs to its end or its own first failure, and the failure
// of the lowest failing row reaches the caller: at every split the lower half's failure wins.
void dispatch_rows(platform::ThreadPool& pool, std::uint64_t row_count,
                   platform::FunctionRef<void(std::uint64_t begin, std::uint64_t end)> compute_rows);

}  // namespace quilt::kernel
