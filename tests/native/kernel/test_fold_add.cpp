// fold_add and its dispatch: the order of the argument checks, when the pool is asked for, where
// rows run, identical bits for every thread count, and which failure reaches the caller when rows
// fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "kernel/fold/fold_add.hpp"
#include "kernel/line_fold/staged_lines.hpp"
#include "kernel/support/gather.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel_test_support.hpp"
#include "platform/cache_sizes.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "process_support.hpp"
#include "sized_pools.hpp"

#if QUILT_TEST_HAS_FORK
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quilt::kernel {
namespace {

using testing_support::bits_of;
using testing_support::same_bits;
using testing_support::sized_pool;
using testing_support::sized_pool_threads;
using testing_support::untouched;

// One call's inputs; the patches vector's size is the patches view's length.
template <class Element>
struct Problem {
  FoldGeometry geometry;
  std::vector<Element> patches;
  std::optional<std::vector<Element>> window;

  u64 output_length() const { return geometry.channels() * geometry.height() * geometry.width(); }
};

template <class Element>
std::optional<ConstView<Element>> window_view(const Problem<Element>& problem) {
  if (!problem.window) return std::nullopt;
  return ConstView<Element>(problem.window->data(), problem.window->size());
}

// A PoolAccess over `pool` that counts how often the call asks for it.
struct CountingAccess {
  platform::ThreadPool* pool;
  int asked = 0;
  platform::ThreadPool& operator()() {
    ++asked;
    return *pool;
  }
};

template <class Element>
void run_fold_add(const Problem<Element>& problem, std::vector<Element>& out, CountingAccess& access) {
  fold_add<Element>(ConstView<Element>(problem.patches.data(), problem.patches.size()),
                    MutView<Element>(out.data(), out.size()), problem.geometry, window_view(problem),
                    PoolAccess(access));
}

// What one thread computing rows 0, 1, 2, ... in order with the row gather leaves behind: the
// output up to and including the first failing row, and that row's message.
template <class Element>
struct SequentialOutcome {
  std::vector<Element> out;
  std::optional<u64> failing_row;
  std::string message;
};

template <class Element>
SequentialOutcome<Element> compute_sequentially(const Problem<Element>& problem) {
  const FoldGeometry& g = problem.geometry;
  const RowContext<Element> context{g, FoldGrid(g), ConstView<Element>(problem.patches.data(), problem.patches.size()),
                                    window_view(problem)};
  SequentialOutcome<Element> outcome{
      std::vector<Element>(problem.output_length(), untouched<Element>()), std::nullopt, {}};
  testing::internal::CaptureStderr();
  for (u64 i = 0; i < g.channels() * g.height(); ++i) {
    try {
      gather_row(context, i, MutView<Element>(outcome.out.data() + i * g.width(), g.width()));
    } catch (const platform::InternalFailure& failure) {
      outcome.failing_row = i;
      outcome.message = std::string(std::string_view(failure.message()));
      break;
    }
  }
  static_cast<void>(testing::internal::GetCapturedStderr());
  return outcome;
}

// The fold of `problem` on the sized pool `pool` into a fresh output of untouched elements, and how
// often the call asked for its pool.
template <class Element>
struct PooledFold {
  std::vector<Element> out;
  int asked;
};

template <class Element>
PooledFold<Element> fold_on_sized_pool(const Problem<Element>& problem, std::size_t pool) {
  std::vector<Element> out(problem.output_length(), untouched<Element>());
  CountingAccess access{sized_pool(pool)};
  run_fold_add(problem, out, access);
  return {std::move(out), access.asked};
}

template <class Element>
class FoldAddTest : public testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t pool = 0; pool < sized_pool_threads.size(); ++pool) {
      ASSERT_NE(sized_pool(pool), nullptr) << sized_pool_threads[pool] << " threads";
    }
  }
};

TYPED_TEST_SUITE(FoldAddTest, testing_support::ElementTypes, testing_support::ElementNames);

template <class Element>
Element random_value(std::mt19937_64& random) {
  std::uniform_int_distribution<int> exponent(-24, 24);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  const Element magnitude = static_cast<Element>(std::ldexp(mantissa(random), exponent(random)));
  return random() % 2 == 0 ? magnitude : -magnitude;
}

// A geometry whose patches fit the image, with exactly grid_h·grid_w patches of random values.
template <class Element>
Problem<Element> random_problem(std::mt19937_64& random, u64 max_rows_per_channel, bool weighted) {
  auto between = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  const u64 c = between(1, 4);
  const u64 ph = between(1, 4);
  const u64 pw = between(1, 4);
  const u64 h = ph + between(0, max_rows_per_channel);
  const u64 w = pw + between(0, 8);
  const u64 sh = between(1, 3);
  const u64 sw = between(1, 3);
  const FoldGeometry g(c, {{h, ph, sh}, {w, pw, sw}});
  const FoldGrid grid(g);
  Problem<Element> problem{g, std::vector<Element>(grid.rows() * grid.columns() * c * ph * pw), std::nullopt};
  for (Element& value : problem.patches) value = random_value<Element>(random);
  if (weighted) {
    problem.window.emplace(ph * pw);
    for (Element& value : *problem.window) value = random_value<Element>(random);
  }
  return problem;
}

// `geometry` cut down to `channels` channels of one patch position down: one row each, the
// patches still fitting the image.
FoldGeometry one_line_per_channel(const FoldGeometry& geometry, u64 channels) {
  const SpatialAxis rows{geometry.patch_height(), geometry.patch_height(), geometry.vertical_stride()};
  return FoldGeometry(channels, {rows, geometry.axis(1)});
}

// ---------------------------------------------------------------------------------------------
// Argument checks

struct CheckCase {
  const char* name;
  FoldGeometry geometry;
  std::string_view message;
};

// Every case has something else wrong too (a zero width, no channels, no rows), to show which
// test comes first.
const CheckCase check_cases[] = {
    {"zero_vertical_stride_before_everything", FoldGeometry(1, {{3, 2, 0}, {0, 2, 0}}), "attempt to divide by zero"},
    {"zero_vertical_stride_with_valid_rest", FoldGeometry(1, {{3, 2, 0}, {3, 2, 1}}), "attempt to divide by zero"},
    {"zero_vertical_stride_without_channels", FoldGeometry(0, {{3, 2, 0}, {0, 2, 1}}), "attempt to divide by zero"},
    {"zero_horizontal_stride_before_zero_width", FoldGeometry(1, {{3, 2, 1}, {0, 2, 0}}), "attempt to divide by zero"},
    {"zero_horizontal_stride", FoldGeometry(1, {{3, 2, 1}, {3, 2, 0}}), "attempt to divide by zero"},
    {"zero_width", FoldGeometry(1, {{3, 2, 1}, {0, 2, 1}}), "chunk_size must not be zero"},
    {"zero_width_without_channels", FoldGeometry(0, {{3, 2, 1}, {0, 2, 1}}), "chunk_size must not be zero"},
    {"zero_width_without_rows", FoldGeometry(1, {{0, 2, 1}, {0, 2, 1}}), "chunk_size must not be zero"},
};

TYPED_TEST(FoldAddTest, ChecksStridesThenWidthWithoutAskingForThePool) {
  using E = TypeParam;
  for (const CheckCase& check : check_cases) {
    SCOPED_TRACE(check.name);
    // The output holds more than the geometry says, so a stray write anywhere would show.
    const Problem<E> problem{check.geometry, std::vector<E>(16, E(1)), std::nullopt};
    std::vector<E> out(std::max<u64>(problem.output_length(), 4), untouched<E>());
    const std::vector<E> before = out;
    CountingAccess access{sized_pool(1)};
    testing::internal::CaptureStderr();
    try {
      run_fold_add(problem, out, access);
      ADD_FAILURE() << "the call did not fail";
    } catch (const platform::InternalFailure& failure) {
      EXPECT_EQ(std::string_view(failure.message()), check.message);
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find(") panicked at src/kernel/fold/fold_add.cpp:"), std::string::npos) << report;
    EXPECT_EQ(access.asked, 0);
    EXPECT_TRUE(same_bits(out, before));
  }
}

// No rows: nothing is computed, but the pool is asked for all the same (the first such call in a
// process is the one that creates it).
TYPED_TEST(FoldAddTest, EmptyOutputAsksForThePoolAndWritesNothing) {
  using E = TypeParam;
  for (const FoldGeometry& geometry :
       {FoldGeometry(0, {{3, 2, 1}, {3, 2, 1}}), FoldGeometry(2, {{0, 2, 1}, {3, 2, 1}})}) {
    // The view is empty; the element behind it must stay as it is.
    std::vector<E> buffer(1, untouched<E>());
    CountingAccess access{sized_pool(2)};
    fold_add<E>(ConstView<E>(), MutView<E>(buffer.data(), 0), geometry, std::nullopt, PoolAccess(access));
    EXPECT_EQ(access.asked, 1);
    EXPECT_EQ(bits_of(buffer[0]), bits_of(untouched<E>()));
  }
}

// ---------------------------------------------------------------------------------------------
// Where rows run

// The failure report names the thread that raised it, which shows where the rows ran: a single
// row on the calling thread, several rows only on pool threads.
TYPED_TEST(FoldAddTest, OnlyASingleRowRunsOnTheCallingThread) {
  using E = TypeParam;
  const std::string calling_thread =
      "(" + std::to_string(testing_support::os_thread_id()) + ") panicked at src/kernel/support/gather.cpp:";
  for (const u64 channels : {u64{1}, u64{2}, u64{5}}) {
    SCOPED_TRACE(testing::Message() << channels << " rows");
    // No patches: every row fails.
    const Problem<E> problem{FoldGeometry(channels, {{1, 1, 1}, {3, 2, 1}}), {}, std::nullopt};
    std::vector<E> out(problem.output_length(), untouched<E>());
    CountingAccess access{sized_pool(3)};
    testing::internal::CaptureStderr();
    EXPECT_THROW(run_fold_add(problem, out, access), platform::InternalFailure);
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find(" panicked at src/kernel/support/gather.cpp:"), std::string::npos) << reports;
    EXPECT_EQ(reports.find(calling_thread) != std::string::npos, channels == 1) << reports;
    EXPECT_EQ(access.asked, 1);
  }
}

TYPED_TEST(FoldAddTest, SingleRowGivesTheSameBitsAsTheRowGather) {
  using E = TypeParam;
  std::mt19937_64 random(11);
  for (int round = 0; round < 20; ++round) {
    Problem<E> problem = random_problem<E>(random, 0, round % 2 == 1);
    problem.geometry = one_line_per_channel(problem.geometry, 1);
    problem.patches.resize(FoldGrid(problem.geometry).columns() * problem.geometry.patch_height() *
                           problem.geometry.patch_width());
    const SequentialOutcome<E> expected = compute_sequentially(problem);
    ASSERT_FALSE(expected.failing_row);
    const PooledFold<E> folded = fold_on_sized_pool(problem, 3);
    EXPECT_TRUE(same_bits(folded.out, expected.out));
  }
}

// ---------------------------------------------------------------------------------------------
// Results

TYPED_TEST(FoldAddTest, SameBitsForEveryThreadCount) {
  using E = TypeParam;
  std::mt19937_64 random(sizeof(E));
  for (int round = 0; round < 40; ++round) {
    const Problem<E> problem = random_problem<E>(random, 60, round % 2 == 1);
    const SequentialOutcome<E> expected = compute_sequentially(problem);
    ASSERT_FALSE(expected.failing_row);
    for (std::size_t pool = 0; pool < sized_pool_threads.size(); ++pool) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << sized_pool_threads[pool] << " threads");
      for (int repeat = 0; repeat < 3; ++repeat) {
        const PooledFold<E> folded = fold_on_sized_pool(problem, pool);
        ASSERT_TRUE(same_bits(folded.out, expected.out));
        EXPECT_EQ(folded.asked, 1);
      }
    }
  }
}

// An output of at least a quarter of the last-level cache, with overlapping patches: its lines
// are summed in each thread's staging buffer and streamed out, and must still be the row gather's.
TYPED_TEST(FoldAddTest, StagedLargeOutputGivesTheRowGathersBits) {
  using E = TypeParam;
  // Lines of 12 KiB in either type, which stage in blocks of 32 lines on a 1 MiB second level.
  constexpr u64 w = 4096 / sizeof(E);
  const u64 line_bytes = 3 * w * sizeof(E);
  const u64 wanted = platform::system_cache_bytes(3, u64{32} << 20) / 4;
  const u64 h = std::max<u64>(64, (wanted + line_bytes - 1) / line_bytes);
  if (h * line_bytes > (u64{32} << 20)) GTEST_SKIP() << "the last-level cache asks for more than a quick case";
  const FoldGeometry g(3, {{h, 8, 4}, {w, 8, 4}});
  if (staged_block_lines(g, sizeof(E)) == 0) GTEST_SKIP() << "this machine's caches stage no such fold";
  const FoldGrid grid(g);
  std::mt19937_64 random(77);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Problem<E> problem{g, std::vector<E>(grid.rows() * grid.columns() * 3 * 64), std::vector<E>(64)};
  for (E& element : problem.patches) element = static_cast<E>(value(random));
  for (E& element : *problem.window) element = static_cast<E>(value(random));
  const SequentialOutcome<E> expected = compute_sequentially(problem);
  ASSERT_FALSE(expected.failing_row);
  for (const std::size_t pool : {std::size_t{0}, sized_pool_threads.size() - 1}) {
    SCOPED_TRACE(testing::Message() << sized_pool_threads[pool] << " threads, " << g);
    const PooledFold<E> folded = fold_on_sized_pool(problem, pool);
    ASSERT_TRUE(same_bits(folded.out, expected.out));
  }
}

// An image of one row whose last patch ends the row is overlap-added in chunks on pools of three
// threads and more; views that hold more patches and a longer window than the call reads are
// allowed, and a row one element longer (its end no patch's) keeps the line fold. All must be the
// row gather's bits.
TYPED_TEST(FoldAddTest, OneRowSignalsGiveTheRowGathersBitsOnEveryPool) {
  using E = TypeParam;
  std::mt19937_64 random(29);
  for (const u64 tail : {u64{0}, u64{1}}) {
    for (const bool weighted : {false, true}) {
      const u64 frames = 700, pw = 96, sw = 24;
      const FoldGeometry g(2, {{1, 1, 1}, {(frames - 1) * sw + pw + tail, pw, sw}});
      Problem<E> problem{g, std::vector<E>(frames * 2 * pw + 5), std::nullopt};
      for (E& value : problem.patches) value = random_value<E>(random);
      if (weighted) {
        problem.window.emplace(pw + 3);
        for (E& value : *problem.window) value = random_value<E>(random);
      }
      const SequentialOutcome<E> expected = compute_sequentially(problem);
      ASSERT_FALSE(expected.failing_row);
      for (std::size_t pool = 0; pool < sized_pool_threads.size(); ++pool) {
        SCOPED_TRACE(testing::Message() << sized_pool_threads[pool] << " threads, tail " << tail
                                        << (weighted ? ", window" : ""));
        const PooledFold<E> folded = fold_on_sized_pool(problem, pool);
        EXPECT_TRUE(same_bits(folded.out, expected.out));
        EXPECT_EQ(folded.asked, 1);
      }
    }
  }
}

// ph = h + 1 with sh = 1 makes grid_h wrap to 0; that alone fails nothing. The rows then read
// every stride multiple above them (grid_w = 2, patch p starts at 3p):
//   (0,0): p0 -> 1   (0,1): p1 -> 4   (1,0): p2 + p0 ky1 -> 7 + 2   (1,1): p3 + p1 ky1 -> 10 + 5
TYPED_TEST(FoldAddTest, WrappedGridHeightPassesTheDispatch) {
  using E = TypeParam;
  const Problem<E> problem{
      FoldGeometry(1, {{2, 3, 1}, {2, 1, 1}}), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt};
  for (std::size_t pool = 0; pool < sized_pool_threads.size(); ++pool) {
    const PooledFold<E> folded = fold_on_sized_pool(problem, pool);
    EXPECT_TRUE(same_bits(folded.out, std::vector<E>{1, 4, 9, 15}));
  }
}

TYPED_TEST(FoldAddTest, ProcessPoolOverloadComputesTheExample) {
  using E = TypeParam;
  std::vector<E> patches(16);
  for (std::size_t index = 0; index < patches.size(); ++index) patches[index] = static_cast<E>(index + 1);
  std::vector<E> out(9, untouched<E>());
  fold_add<E>(ConstView<E>(patches.data(), patches.size()), MutView<E>(out.data(), out.size()),
              FoldGeometry(1, {{3, 2, 1}, {3, 2, 1}}), std::nullopt);
  EXPECT_TRUE(same_bits(out, std::vector<E>{1, 7, 6, 12, 34, 22, 11, 27, 16}));
}

// A child forked after the process-wide pool exists has none of its threads; its calls must still
// compute (on a pool of its own) instead of waiting forever for threads that are not there.
TYPED_TEST(FoldAddTest, ForkedChildComputesLikeTheParent) {
  using E = TypeParam;
  std::mt19937_64 random(99 + sizeof(E));
  Problem<E> problem = random_problem<E>(random, 60, true);
  while (problem.geometry.channels() * problem.geometry.height() < 8) {
    problem = random_problem<E>(random, 60, true);  // rows for the pool
  }
  const SequentialOutcome<E> expected = compute_sequentially(problem);
  ASSERT_FALSE(expected.failing_row);
  const auto run_on_process_pool = [&problem] {
    std::vector<E> out(problem.output_length(), untouched<E>());
    fold_add<E>(ConstView<E>(problem.patches.data(), problem.patches.size()), MutView<E>(out.data(), out.size()),
                problem.geometry, window_view(problem));
    return out;
  };
  ASSERT_TRUE(same_bits(run_on_process_pool(), expected.out));  // the parent's pool now exists

#if !QUILT_TEST_HAS_FORK
  GTEST_SKIP() << "no fork() on this system, so no child that inherits a pool without its threads";
#else
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);  // a hang becomes a signal instead of a stuck test run
    std::_Exit(same_bits(run_on_process_pool(), expected.out) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ---------------------------------------------------------------------------------------------
// Failing rows

template <class Element>
struct FailureScenario {
  const char* name;
  Problem<Element> problem;
  u64 lowest_failing_row;  // as worked out by hand; the sequential outcome must agree
};

template <class Element>
std::vector<FailureScenario<Element>> failure_scenarios() {
  std::vector<Element> counting(640);
  for (std::size_t index = 0; index < counting.size(); ++index) counting[index] = static_cast<Element>(index + 1);
  // 8 channels of 8 × 4 with 2 × 2 patches at stride 1: grid 7 × 3, 21 patches, 20 given. Image rows
  // 6 and 7 of every channel need patch 20: rows 6, 7, 14, 15, ..., 63 fail, first row 6.
  Problem<Element> missing_last_patch{FoldGeometry(8, {{8, 2, 1}, {4, 2, 1}}), counting, std::nullopt};
  // 16 channels of one row, 1 × 1 patches: patch 2 is cut after its first 5 channels, so rows
  // 5 to 15 fail at column 2.
  Problem<Element> cut_last_patch{FoldGeometry(16, {{1, 1, 1}, {3, 1, 1}}),
                                  std::vector<Element>(counting.begin(), counting.begin() + 37), std::nullopt};
  // Two rows, one in each half of the first split, both failing at their first element.
  Problem<Element> both_halves{FoldGeometry(2, {{1, 1, 1}, {2, 1, 1}}), {}, std::nullopt};
  return {{"missing_last_patch", missing_last_patch, 6},
          {"cut_last_patch", cut_last_patch, 5},
          {"both_halves", both_halves, 0}};
}

// Whatever the thread count and timing: the call ends with the lowest failing row's failure, every
// row before it is complete, and that row holds its sums up to the failing column.
TYPED_TEST(FoldAddTest, LowestFailingRowWins) {
  using E = TypeParam;
  for (const FailureScenario<E>& scenario : failure_scenarios<E>()) {
    SCOPED_TRACE(scenario.name);
    const Problem<E>& problem = scenario.problem;
    const SequentialOutcome<E> expected = compute_sequentially(problem);
    ASSERT_EQ(expected.failing_row, scenario.lowest_failing_row);
    const std::size_t settled = (scenario.lowest_failing_row + 1) * problem.geometry.width();
    for (std::size_t pool = 0; pool < sized_pool_threads.size(); ++pool) {
      SCOPED_TRACE(testing::Message() << sized_pool_threads[pool] << " threads");
      testing::internal::CaptureStderr();
      for (int run = 0; run < 25; ++run) {
        std::vector<E> out(problem.output_length(), untouched<E>());
        CountingAccess access{sized_pool(pool)};
        try {
          run_fold_add(problem, out, access);
          ADD_FAILURE() << "the call did not fail";
        } catch (const platform::InternalFailure& failure) {
          EXPECT_EQ(std::string_view(failure.message()), expected.message);
        }
        EXPECT_TRUE(same_bits(out.data(), expected.out.data(), settled));
      }
      static_cast<void>(testing::internal::GetCapturedStderr());
    }
  }
}

TYPED_TEST(FoldAddTest, NextCallAfterAFailureSucceedsOnTheSamePool) {
  using E = TypeParam;
  std::mt19937_64 random(5);
  const Problem<E> failing = failure_scenarios<E>()[0].problem;
  const Problem<E> valid = random_problem<E>(random, 30, true);
  const SequentialOutcome<E> expected = compute_sequentially(valid);
  ASSERT_FALSE(expected.failing_row);
  for (std::size_t pool = 0; pool < sized_pool_threads.size(); ++pool) {
    SCOPED_TRACE(testing::Message() << sized_pool_threads[pool] << " threads");
    CountingAccess access{sized_pool(pool)};
    std::vector<E> failed_out(failing.output_length());
    testing::internal::CaptureStderr();
    EXPECT_THROW(run_fold_add(failing, failed_out, access), platform::InternalFailure);
    static_cast<void>(testing::internal::GetCapturedStderr());
    std::vector<E> out(valid.output_length(), untouched<E>());
    run_fold_add(valid, out, access);
    EXPECT_TRUE(same_bits(out, expected.out));
  }
}

// ---------------------------------------------------------------------------------------------
// The caller's floating-point environment

#if defined(__x86_64__)

// MXCSR: all exceptions masked, plus flush-to-zero (bit 15), denormals-are-zero (bit 6) and
// rounding toward zero (RC = 11, bits 13-14).
constexpr unsigned int default_mxcsr = 0x1F80;
constexpr unsigned int hostile_mxcsr = default_mxcsr | 0x8000u | 0x0040u | 0x6000u;

// Sets MXCSR for the scope and puts the test thread's own value back afterwards.
class ScopedMxcsr {
 public:
  explicit ScopedMxcsr(unsigned int value) : saved_(_mm_getcsr()) { _mm_setcsr(value); }
  ~ScopedMxcsr() { _mm_setcsr(saved_); }
  ScopedMxcsr(const ScopedMxcsr&) = delete;
  ScopedMxcsr& operator=(const ScopedMxcsr&) = delete;

 private:
  unsigned int saved_;
};

// Inputs where flushing, treating subnormals as zero or rounding toward zero all change the
// result: subnormal patch values, products that come out subnormal, inexact sums.
template <class Element>
Problem<Element> environment_sensitive_problem(std::mt19937_64& random, u64 channels) {
  Problem<Element> problem = random_problem<Element>(random, 6, true);
  problem.geometry = one_line_per_channel(problem.geometry, channels);
  const FoldGeometry& g = problem.geometry;
  problem.patches.resize(FoldGrid(g).columns() * g.channels() * g.patch_height() * g.patch_width());
  const Element tiny = std::numeric_limits<Element>::min();
  for (std::size_t index = 0; index < problem.patches.size(); ++index) {
    const Element value = random_value<Element>(random);
    problem.patches[index] = index % 3 == 0 ? value * tiny / Element(64) : value;
  }
  for (std::size_t index = 0; index < problem.window->size(); ++index) {
    if (index % 2 == 0) (*problem.window)[index] = (*problem.window)[index] * tiny;
  }
  return problem;
}

TYPED_TEST(FoldAddTest, CallerFloatEnvironmentChangesNothingAndIsKept) {
  using E = TypeParam;
  std::mt19937_64 random(3);
  // Threads start with their creator's floating-point environment: this pool's threads all run
  // under the hostile one unless the row work sets its own.
  platform::PoolStart hostile_start;
  {
    const ScopedMxcsr hostile(hostile_mxcsr);
    hostile_start = platform::ThreadPool::start(platform::PoolConfig{3});
  }
  ASSERT_NE(hostile_start.pool, nullptr) << std::string_view(hostile_start.failure);
  std::vector<platform::ThreadPool*> pools{hostile_start.pool.get()};
  for (std::size_t at = 0; at < sized_pool_threads.size(); ++at) pools.push_back(sized_pool(at));

  for (const u64 channels : {u64{1}, u64{6}}) {
    SCOPED_TRACE(testing::Message() << channels << " rows");
    const Problem<E> problem = environment_sensitive_problem<E>(random, channels);
    const SequentialOutcome<E> expected = compute_sequentially(problem);
    ASSERT_FALSE(expected.failing_row);

    // The inputs are sensitive: the row gather run straight under that environment disagrees.
    {
      const ScopedMxcsr hostile(hostile_mxcsr);
      const SequentialOutcome<E> skewed = compute_sequentially(problem);
      ASSERT_FALSE(same_bits(skewed.out, expected.out));
    }

    for (platform::ThreadPool* pool : pools) {
      SCOPED_TRACE(testing::Message() << pool->thread_count() << " threads"
                                      << (pool == pools.front() ? ", started under the hostile environment" : ""));
      std::vector<E> out(problem.output_length(), untouched<E>());
      CountingAccess access{pool};
      unsigned int after = 0;
      {
        const ScopedMxcsr hostile(hostile_mxcsr);
        run_fold_add(problem, out, access);
        after = _mm_getcsr();
      }
      EXPECT_EQ(after, hostile_mxcsr);
      EXPECT_TRUE(same_bits(out, expected.out));
    }
  }
}

#endif  // __x86_64__

}  // namespace
}  // namespace quilt::kernel
