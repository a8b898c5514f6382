// Unfold against the patches cut out element by element: 1 to 3 axes, strides below, at and above
// the patch, parts of the image no patch reaches, elements of 1 to 16 bytes (runs of every length
// class the copy has), every thread count; outputs large enough to be written past the cache,
// with runs that allow it and runs or outputs that do not; patches in two runs, split anywhere; and
// the preconditions, checked before the pool or the patches are touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/unfold/unfold.hpp"
#include "padded_sizes.hpp"
#include "platform/failure.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

constexpr std::byte untouched_byte{0xA5};
// The patches sit between guard bytes that must stay untouched.
constexpr u64 guard = 64;

struct UnfoldCase {
  const char* name;
  FoldGeometry geometry;
};

const UnfoldCase unfold_cases[] = {
    {"line_stride_below_patch", FoldGeometry(2, {{17, 4, 3}})},
    {"line_stride_above_patch", FoldGeometry(1, {{20, 3, 5}})},
    {"line_patch_is_image", FoldGeometry(3, {{40, 40, 1}})},
    {"line_long_frames", FoldGeometry(1, {{3000, 300, 128}})},
    {"plane_single_columns", FoldGeometry(2, {{9, 3, 2}, {7, 1, 1}})},
    {"plane_mixed", FoldGeometry(3, {{12, 3, 2}, {11, 4, 5}})},
    {"plane_dense", FoldGeometry(1, {{20, 8, 1}, {21, 8, 1}})},
    {"plane_wide_runs", FoldGeometry(2, {{6, 2, 2}, {90, 33, 19}})},
    {"plane_many_patches", FoldGeometry(3, {{130, 8, 4}, {131, 8, 4}})},
    {"volume_mixed", FoldGeometry(2, {{6, 2, 1}, {7, 3, 2}, {8, 4, 3}})},
    {"volume_stride_above_patch", FoldGeometry(1, {{9, 4, 5}, {9, 4, 2}, {9, 2, 4}})},
    {"volume_large", FoldGeometry(1, {{24, 8, 4}, {24, 8, 4}, {24, 8, 4}})},
};

using testing_support::padded_sizes;
using testing_support::PaddedSizes;

// Patch p, channel ch, offsets (i, j, l): the image element at the patch's corner plus the
// offsets, byte by byte.
std::vector<std::byte> reference_unfold(const std::vector<std::byte>& image, const FoldGeometry& geometry,
                                        u64 element_bytes) {
  const PaddedSizes z = padded_sizes(geometry);
  const u64 c = geometry.channels();
  std::vector<std::byte> patches;
  for (u64 p = 0; p < z.g[0] * z.g[1] * z.g[2]; ++p) {
    const u64 corner[3] = {p / (z.g[1] * z.g[2]) * z.s[0], p / z.g[2] % z.g[1] * z.s[1], p % z.g[2] * z.s[2]};
    for (u64 ch = 0; ch < c; ++ch) {
      for (u64 i = 0; i < z.k[0]; ++i) {
        for (u64 j = 0; j < z.k[1]; ++j) {
          for (u64 l = 0; l < z.k[2]; ++l) {
            const u64 element = ((ch * z.n[0] + corner[0] + i) * z.n[1] + corner[1] + j) * z.n[2] + corner[2] + l;
            for (u64 b = 0; b < element_bytes; ++b) patches.push_back(image[element * element_bytes + b]);
          }
        }
      }
    }
  }
  return patches;
}

u64 image_elements(const FoldGeometry& geometry) {
  const PaddedSizes z = padded_sizes(geometry);
  return geometry.channels() * z.n[0] * z.n[1] * z.n[2];
}

TEST(Unfold, CopiesEveryPatchForEveryElementSizeAndThreadCount) {
  std::mt19937_64 random(20261220);
  for (const UnfoldCase& test_case : unfold_cases) {
    for (const u64 element_bytes : {u64{1}, u64{2}, u64{4}, u64{8}, u64{16}}) {
      std::vector<std::byte> image(image_elements(test_case.geometry) * element_bytes);
      for (std::byte& value : image) value = static_cast<std::byte>(random());
      const std::vector<std::byte> expected = reference_unfold(image, test_case.geometry, element_bytes);
      for (std::size_t pool_index = 0; pool_index < testing_support::sized_pool_threads.size(); ++pool_index) {
        SCOPED_TRACE(testing::Message() << test_case.name << ", " << element_bytes << "-byte elements, "
                                        << testing_support::sized_pool_threads[pool_index] << " threads");
        platform::ThreadPool* pool = testing_support::sized_pool(pool_index);
        ASSERT_NE(pool, nullptr);
        auto access = [&]() -> platform::ThreadPool& { return *pool; };
        std::vector<std::byte> patches(expected.size() + 2 * guard, untouched_byte);
        unfold(ConstView<std::byte>(image.data(), image.size()),
               MutView<std::byte>(patches.data() + guard, expected.size()), test_case.geometry, element_bytes,
               PoolAccess(access));
        const std::vector<std::byte> written(patches.begin() + guard, patches.end() - guard);
        EXPECT_TRUE(written == expected);
        for (u64 at = 0; at < guard; ++at) {
          ASSERT_EQ(patches[at], untouched_byte) << "guard byte " << at << " before the patches";
          ASSERT_EQ(patches[guard + expected.size() + at], untouched_byte) << "guard byte " << at << " after them";
        }
      }
    }
  }
}

// A ring of patches that wraps inside a call: the patches before the split in one buffer, the rest
// in another, whatever the split (none before it, none after it, one on either side) and whether
// the stores go around the cache (runs of 1200 bytes on more than one thread) or not.
TEST(Unfold, TwoRunsHoldThePatchesBeforeAndAfterTheSplit) {
  std::mt19937_64 random(20261221);
  const FoldGeometry geometries[] = {FoldGeometry(1, {{3000, 300, 128}}), FoldGeometry(3, {{130, 8, 4}, {131, 8, 4}}),
                                     FoldGeometry(1, {{24, 8, 4}, {24, 8, 4}, {24, 8, 4}})};
  constexpr u64 element_bytes = 4;
  for (const FoldGeometry& geometry : geometries) {
    std::vector<std::byte> image(image_elements(geometry) * element_bytes);
    for (std::byte& value : image) value = static_cast<std::byte>(random());
    const std::vector<std::byte> expected = reference_unfold(image, geometry, element_bytes);
    const PaddedSizes z = padded_sizes(geometry);
    const u64 count = z.g[0] * z.g[1] * z.g[2];
    const u64 patch_bytes = expected.size() / count;
    for (const u64 split : {u64{0}, u64{1}, count / 2, count - 1, count}) {
      for (std::size_t pool_index = 0; pool_index < testing_support::sized_pool_threads.size(); ++pool_index) {
        SCOPED_TRACE(testing::Message() << count << " patches split at " << split << ", "
                                        << testing_support::sized_pool_threads[pool_index] << " threads");
        platform::ThreadPool* pool = testing_support::sized_pool(pool_index);
        ASSERT_NE(pool, nullptr);
        auto access = [&]() -> platform::ThreadPool& { return *pool; };
        const u64 head_bytes = split * patch_bytes;
        const u64 tail_bytes = expected.size() - head_bytes;
        std::vector<std::byte> head(head_bytes + 2 * guard, untouched_byte);
        std::vector<std::byte> tail(tail_bytes + 2 * guard, untouched_byte);
        unfold(ConstView<std::byte>(image.data(), image.size()),
               UnfoldRuns{MutView<std::byte>(head.data() + guard, head_bytes),
                          MutView<std::byte>(tail.data() + guard, tail_bytes), split},
               geometry, element_bytes, PoolAccess(access), UnfoldStores::streamed);
        EXPECT_TRUE(std::equal(head.begin() + guard, head.end() - guard, expected.begin()));
        EXPECT_TRUE(
            std::equal(tail.begin() + guard, tail.end() - guard, expected.begin() + static_cast<long>(head_bytes)));
        for (const std::vector<std::byte>* run : {&head, &tail}) {
          EXPECT_TRUE(std::all_of(run->begin(), run->begin() + guard, [](std::byte b) { return b == untouched_byte; }));
          EXPECT_TRUE(std::all_of(run->end() - guard, run->end(), [](std::byte b) { return b == untouched_byte; }));
        }
      }
    }
  }
}

// Outputs past the size from which writes go around the cache, as an image of `columns`
// 4-byte elements per line cut into patches 8 lines high: runs of 64 and 80 bytes (streamed on
// more than one thread, the 80-byte ones ending inside cache lines), of 72 bytes (not a multiple
// of 16: never streamed), and an output 8 bytes off 16-byte alignment (never streamed).
struct LargeCase {
  const char* name;
  u64 patch_columns;
  u64 column_stride;
  u64 misalignment;
};

const LargeCase large_cases[] = {
    {"runs_of_64_bytes", 16, 16, 0},
    {"runs_of_80_bytes_overlapping", 20, 12, 0},
    {"runs_of_72_bytes", 18, 18, 0},
    {"misaligned_output", 16, 16, 8},
};

TEST(Unfold, LargeOutputsAreCopiedWhetherStreamedOrNot) {
  constexpr u64 element_bytes = 4;
  constexpr u64 grid_columns = 48;
  constexpr u64 patch_rows = 8;
  std::mt19937_64 random(20261221);
  for (const LargeCase& test_case : large_cases) {
    SCOPED_TRACE(test_case.name);
    const u64 patch_bytes = patch_rows * test_case.patch_columns * element_bytes;
    // The fewest grid rows whose patches reach the streaming size; machines whose threshold is
    // beyond a gigabyte are not tested here.
    u64 grid_rows = 64;
    while (!streams_output(grid_rows * grid_columns * patch_bytes, 1) &&
           grid_rows * grid_columns * patch_bytes < (u64{1} << 30)) {
      grid_rows *= 2;
    }
    ASSERT_TRUE(streams_output(grid_rows * grid_columns * patch_bytes, 1));
    const FoldGeometry geometry(1, {{grid_rows - 1 + patch_rows, patch_rows, 1},
                                    {(grid_columns - 1) * test_case.column_stride + test_case.patch_columns,
                                     test_case.patch_columns, test_case.column_stride}});
    std::vector<std::byte> image(image_elements(geometry) * element_bytes);
    for (std::byte& value : image) value = static_cast<std::byte>(random());
    const std::vector<std::byte> expected = reference_unfold(image, geometry, element_bytes);
    ASSERT_EQ(expected.size(), grid_rows * grid_columns * patch_bytes);
    // 16-byte aligned storage, so that the case's misalignment is exactly what the output has.
    std::vector<std::uint64_t> storage((expected.size() + 2 * guard + test_case.misalignment) / 8 + 2);
    std::byte* const base = reinterpret_cast<std::byte*>(storage.data());
    std::byte* const aligned = base + (16 - reinterpret_cast<std::uintptr_t>(base) % 16) % 16;
    std::byte* const start = aligned + guard + test_case.misalignment;
    for (std::size_t pool_index = 0; pool_index < testing_support::sized_pool_threads.size(); ++pool_index) {
      SCOPED_TRACE(testing::Message() << testing_support::sized_pool_threads[pool_index] << " threads");
      platform::ThreadPool* pool = testing_support::sized_pool(pool_index);
      ASSERT_NE(pool, nullptr);
      auto access = [&]() -> platform::ThreadPool& { return *pool; };
      std::fill(start - guard, start + expected.size() + guard, untouched_byte);
      unfold(ConstView<std::byte>(image.data(), image.size()), MutView<std::byte>(start, expected.size()), geometry,
             element_bytes, PoolAccess(access));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), start));
      for (u64 at = 0; at < guard; ++at) {
        ASSERT_EQ((start - guard)[at], untouched_byte) << "guard byte " << at << " before the patches";
        ASSERT_EQ(start[expected.size() + at], untouched_byte) << "guard byte " << at << " after them";
      }
    }
  }
}

struct BrokenCase {
  const char* name;
  FoldGeometry geometry;
  u64 element_bytes;
  u64 image_bytes;
  u64 patches_bytes;
};

// Each breaks one precondition; the lengths are otherwise right.
const BrokenCase broken_cases[] = {
    {"zero_stride", FoldGeometry(1, {{8, 2, 0}}), 4, 32, 8 * 7},
    {"zero_patch", FoldGeometry(1, {{8, 1, 1}, {4, 0, 1}}), 1, 32, 0},
    {"patch_beyond_image", FoldGeometry(2, {{4, 5, 1}}), 1, 8, 10},
    {"zero_element_bytes", FoldGeometry(1, {{4, 2, 1}}), 0, 0, 0},
    {"image_too_short", FoldGeometry(1, {{4, 2, 1}, {3, 2, 1}}), 2, 23, 3 * 2 * 4 * 2},
    {"patches_too_long", FoldGeometry(1, {{4, 2, 1}, {3, 2, 1}}), 2, 24, 3 * 2 * 4 * 2 + 1},
    {"patches_too_short", FoldGeometry(2, {{4, 2, 1}, {3, 2, 1}, {3, 3, 1}}), 1, 72, 6 * 2 * 12 - 1},
};

TEST(Unfold, ASplitPastThePatchesOrRunsOfOtherSizesFailBeforeAnythingIsTouched) {
  // 2 × 3 patches of 2 × 2 one-byte elements.
  const FoldGeometry geometry(1, {{3, 2, 1}, {4, 2, 1}});
  const std::vector<std::byte> image(12, std::byte{1});
  struct Case {
    const char* name;
    u64 split;
    u64 head_bytes;
    u64 tail_bytes;
  };
  const Case cases[] = {
      {"split_past_the_patches", 7, 24, 4},
      {"head_too_long", 2, 12, 16},
      {"tail_too_short", 2, 8, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> head(c.head_bytes, untouched_byte);
    std::vector<std::byte> tail(c.tail_bytes, untouched_byte);
    testing_support::expect_failure_before_the_pool("unfold", [&](PoolAccess access) {
      unfold(ConstView<std::byte>(image.data(), image.size()),
             UnfoldRuns{MutView<std::byte>(head.data(), head.size()), MutView<std::byte>(tail.data(), tail.size()),
                        c.split},
             geometry, 1, access);
    });
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](std::byte b) { return b == untouched_byte; }));
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::byte b) { return b == untouched_byte; }));
  }
}

TEST(Unfold, BrokenPreconditionsFailBeforeThePoolOrThePatchesAreTouched) {
  for (const BrokenCase& test_case : broken_cases) {
    SCOPED_TRACE(test_case.name);
    const std::vector<std::byte> image(test_case.image_bytes, std::byte{1});
    std::vector<std::byte> patches(test_case.patches_bytes, untouched_byte);
    testing_support::expect_failure_before_the_pool("unfold", [&](PoolAccess access) {
      unfold(ConstView<std::byte>(image.data(), image.size()), MutView<std::byte>(patches.data(), patches.size()),
             test_case.geometry, test_case.element_bytes, access);
    });
    EXPECT_TRUE(patches == std::vector<std::byte>(test_case.patches_bytes, untouched_byte));
  }
}

}  // namespace
}  // namespace quilt::kernel
