// Distribution of a call's units of work (output rows for the row gather, line units for the
// line fold) over the pool.
#pragma once

#include <cstdint>

#include "platform/function_ref.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// Runs `compute_units` over units [0, unit_count), split into pieces [begin, end) that together
// cover every unit exactly once; each piece computes its units in increasing order on one thread.
//
// No units: nothing runs. One unit: the calling thread computes it and the pool runs nothing.
// More: the units are halved recursively on the pool while the calling thread waits. Splitting is
// adaptive: a piece is split only while it has at least two units and budget left; the budget
// starts at the thread count, halves at every split, and is renewed to at least the thread count
// for a piece that another thread took up, so work keeps dividing where threads come for it.
//
// When pieces fail, every piece still runs to its end or its own first failure, and the failure
// of the lowest failing unit reaches the caller: at every split the lower half's failure wins.
// Whether a call that cannot fail, reading `read` and writing `written` elements, is computed
// faster on the calling thread than by the pool: below this much work, handing the call to a pool
// thread and waking the caller again costs more than the other threads save. The result is the
// same either way; only the time differs. A hand-over costs about as much as the calling thread
// needs for some tens of thousands of elements, so the threshold sits at 2^16 elements, below
// the count where the pool starts to win for float64; float32 elements cost less each, so the
// same count is further below their crossing. (bench/ measures where the crossing lies.)
constexpr bool computed_on_calling_thread(std::uint64_t read, std::uint64_t written) noexcept {
  constexpr std::uint64_t hand_over_elements = std::uint64_t{1} << 16;
  return read < hand_over_elements && written < hand_over_elements - read;
}

void dispatch_units(platform::ThreadPool& pool, std::uint64_t unit_count,
                    platform::FunctionRef<void(std::uint64_t begin, std::uint64_t end)> compute_units);

// dispatch_units, or, for a call that cannot fail and is computed_on_calling_thread, every unit
// as one piece on the calling thread.
void dispatch_units_unless_small(platform::ThreadPool& pool, std::uint64_t unit_count, std::uint64_t read,
                                 std::uint64_t written,
                                 platform::FunctionRef<void(std::uint64_t begin, std::uint64_t end)> compute_units);

}  // namespace quilt::kernel
