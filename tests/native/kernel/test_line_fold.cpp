// The line fold: which calls may take it, how the dispatch's units become lines, and that every
// instruction-set variant gives exactly the row gather's bits, over random geometries and values
// chosen to expose any reordering (−0.0, subnormals, infinities, NaNs, cancelling magnitudes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/line_fold/staged_lines.hpp"
#include "kernel/support/gather.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel_test_support.hpp"

namespace quilt::kernel {
namespace {

constexpr u64 u64_max = std::numeric_limits<u64>::max();

using testing_support::bits_of;
using testing_support::same_bits;
using testing_support::untouched;

// ---------------------------------------------------------------------------------------------
// Which calls take the line fold

struct PathCase {
  const char* name;
  LineFoldCall call;
  bool applies;
};

// 2 channels of 6 × 7, 3 × 2 patches at stride 2 × 1: grid 2 × 6, 12 patches of 12 elements.
constexpr u64 needed = 12 * 2 * 3 * 2;
constexpr LineFoldCall valid{needed, 2 * 6 * 7, std::nullopt, FoldGeometry(2, {{6, 3, 2}, {7, 2, 1}})};

LineFoldCall with(LineFoldCall call, auto change) {
  change(call);
  return call;
}

// The call's geometry with its channels, rows or columns replaced.
void set_channels(LineFoldCall& call, u64 channels) {
  call.geometry = FoldGeometry(channels, {call.geometry.axis(0), call.geometry.axis(1)});
}
void set_rows(LineFoldCall& call, SpatialAxis rows) {
  call.geometry = FoldGeometry(call.geometry.channels(), {rows, call.geometry.axis(1)});
}
void set_columns(LineFoldCall& call, SpatialAxis columns) {
  call.geometry = FoldGeometry(call.geometry.channels(), {call.geometry.axis(0), columns});
}

const PathCase path_cases[] = {
    {"exactly_the_grid", valid, true},
    {"surplus_patches", with(valid, [](auto& c) { c.patches_length = needed + 24; }), true},
    {"part_of_a_surplus_patch", with(valid, [](auto& c) { c.patches_length = needed + 5; }), true},
    {"one_element_short", with(valid, [](auto& c) { c.patches_length = needed - 1; }), false},
    {"no_patches", with(valid, [](auto& c) { c.patches_length = 0; }), false},
    {"window_of_ph_pw", with(valid, [](auto& c) { c.window_length = 6; }), true},
    {"window_longer", with(valid, [](auto& c) { c.window_length = 7; }), true},
    {"window_shorter", with(valid, [](auto& c) { c.window_length = 5; }), false},
    {"output_short", with(valid, [](auto& c) { c.out_length -= 1; }), false},
    {"output_long", with(valid, [](auto& c) { c.out_length += 1; }), false},
    {"patch_taller_than_image", with(valid, [](auto& c) { set_rows(c, {6, 7, 2}); }), false},
    {"patch_wider_than_image", with(valid, [](auto& c) { set_columns(c, {7, 8, 1}); }), false},
    {"patch_as_tall_as_image", with(valid, [](auto& c) { set_rows(c, {6, 6, 2}), c.patches_length = 6 * 2 * 6 * 2; }),
     true},
    {"empty_patch_rows", with(valid, [](auto& c) { set_rows(c, {6, 0, 2}); }), false},
    {"empty_patch_columns", with(valid, [](auto& c) { set_columns(c, {7, 0, 1}); }), false},
    {"zero_vertical_stride", with(valid, [](auto& c) { set_rows(c, {6, 3, 0}); }), false},
    {"zero_horizontal_stride", with(valid, [](auto& c) { set_columns(c, {7, 2, 0}); }), false},
    {"zero_width", with(valid, [](auto& c) { set_columns(c, {0, 2, 1}), c.out_length = 0; }), false},
    {"no_channels", with(valid, [](auto& c) { set_channels(c, 0), c.out_length = 0, c.patches_length = 0; }), true},
    // Sizes whose products wrap, with lengths that match the wrapped values: only the detection
    // of the wrap keeps these on the row gather, which fails them term by term.
    {"output_size_wraps",
     LineFoldCall{0, 0, std::nullopt, FoldGeometry(u64{1} << 32, {{u64{1} << 32, 1, 1}, {u64{1} << 32, 1, 1}})}, false},
    {"grid_size_wraps",
     LineFoldCall{u64_max, u64{1} << 63, std::nullopt, FoldGeometry(1, {{u64{1} << 32, 2, 1}, {u64{1} << 31, 2, 1}})},
     false},
};

TEST(LineFoldPath, TakenOnlyByCallsThatCannotFail) {
  for (const PathCase& path_case : path_cases) {
    SCOPED_TRACE(path_case.name);
    EXPECT_EQ(line_fold_applies(path_case.call), path_case.applies);
  }
}

// Every call the line fold takes reads only inside its views: the row gather over the same
// views never fails for it (a failure here would be a call whose failure the fast path hides).
TEST(LineFoldPath, TakenCallsNeverFailInTheRowGather) {
  std::mt19937_64 random(17);
  auto between = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    const u64 c = between(1, 3);
    const u64 h = between(0, 7);
    const u64 w = between(0, 7);
    const u64 ph = between(0, 8);
    const u64 pw = between(0, 8);
    const u64 sh = between(1, 4);
    const u64 sw = between(1, 4);
    const FoldGeometry g(c, {{h, ph, sh}, {w, pw, sw}});
    const FoldGrid grid(g);
    const u64 full = grid.rows() * grid.columns() * c * ph * pw;
    const u64 patches_length = full < 4096 ? between(full > 3 ? full - 3 : 0, full + 3) : 0;
    const u64 window_length = between(0, ph * pw + 1);
    const bool weighted = round % 2 == 0;
    const LineFoldCall call{patches_length, c * h * w, weighted ? std::optional<u64>(window_length) : std::nullopt, g};
    if (!line_fold_applies(call)) continue;
    ++taken;
    const std::vector<double> patches(patches_length, 1.0);
    const std::vector<double> window(window_length, 1.0);
    std::vector<double> out(call.out_length);
    std::optional<ConstView<double>> window_view;
    if (weighted) window_view = ConstView<double>(window.data(), window.size());
    const RowContext<double> context{g, grid, ConstView<double>(patches.data(), patches.size()), window_view};
    for (u64 i = 0; i < c * h; ++i) {
      EXPECT_NO_THROW(gather_row(context, i, MutView<double>(out.data() + i * w, w)))
          << g << ", patches " << patches_length;
    }
  }
  EXPECT_GT(taken, 100);
}

// ---------------------------------------------------------------------------------------------
// Units and lines

TEST(LineFoldUnits, PiecesOfUnitsPartitionTheLines) {
  for (const u64 c : {u64{1}, u64{3}, u64{64}}) {
    for (const u64 h : {u64{1}, u64{2}, u64{7}, u64{58}, u64{512}, u64{4104}}) {
      for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{64}}) {
        for (const bool tall : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "c " << c << " h " << h << " threads " << threads << (tall ? " tall" : ""));
          // Short patches: only the channels and the height count. Tall overlapping patches on
          // wide lines: blocks no taller than a quarter of the second-level cache holds.
          constexpr u64 wide = 8192;
          const FoldGeometry g =
              tall ? FoldGeometry(c, {{h, h, 1}, {wide, 2, 1}}) : FoldGeometry(c, {{h, 1, 1}, {1, 1, 1}});
          const LineUnits units = line_units(g, threads, sizeof(float));
          if (tall) {
            const u64 line_bytes = c * wide * sizeof(float);
            EXPECT_TRUE(units.block_lines == 1 || units.block_lines * line_bytes <= second_level_bytes() / 4);
          }
          ASSERT_EQ(units.units, h / units.block_lines + (h % units.block_lines != 0 ? 1 : 0));
          EXPECT_EQ(first_line_of_unit(0, units), 0u);
          EXPECT_EQ(first_line_of_unit(units.units, units), h);
          u64 previous = 0;
          u64 pieces_with_lines = 0;
          for (u64 unit = 1; unit <= units.units; ++unit) {
            const u64 line = first_line_of_unit(unit, units);
            ASSERT_GE(line, previous) << "unit " << unit;
            // A piece of units gets whole blocks: a line boundary inside the image is a multiple
            // of the block height.
            if (line != previous) {
              ++pieces_with_lines;
              if (line < h) {
                EXPECT_EQ(line % units.block_lines, 0u) << "unit " << unit;
              }
            }
            previous = line;
          }
          // Every unit is a whole block: a piece of one unit always has lines to compute.
          EXPECT_EQ(pieces_with_lines, units.units);
          // Enough blocks that every thread finds work where the image allows it.
          EXPECT_GE(units.units, std::min<u64>(h, 4 * threads));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Which calls stage their lines

TEST(StagedLines, OnlyLargeOverlappingOutputsWithTallBlocksAreStaged) {
  constexpr u64 second_level = u64{1} << 20;
  constexpr u64 last_level = u64{32} << 20;
  struct BlockCase {
    const char* name;
    FoldGeometry geometry;
    std::size_t element_size;
    u64 last_level;
    u64 block_lines;
  };
  const BlockCase cases[] = {
      // 12 KiB lines: 3/8 MiB holds 32, four patch heights.
      {"rgb_1024_stride_half_the_patch", FoldGeometry(3, {{1024, 8, 4}, {1024, 8, 4}}), 4, last_level, 32},
      {"the_same_below_a_quarter_of_a_larger_cache", FoldGeometry(3, {{1024, 8, 4}, {1024, 8, 4}}), 4, u64{64} << 20,
       0},
      {"overlap_along_lines_only", FoldGeometry(1, {{4096, 4, 4}, {4096, 8, 4}}), 4, last_level, 24},
      {"tiles_without_overlap", FoldGeometry(1, {{8192, 512, 512}, {8192, 512, 512}}), 4, last_level, 0},
      {"dense_output_of_2_mib", FoldGeometry(1, {{512, 8, 1}, {512, 8, 1}}), 8, last_level, 0},
      // 16 KiB lines: 23 fit, fewer than four patch heights of 16.
      {"large_patches_on_wide_lines", FoldGeometry(1, {{4104, 16, 8}, {4104, 16, 8}}), 4, last_level, 0},
  };
  for (const BlockCase& block_case : cases) {
    EXPECT_EQ(staged_block_lines(block_case.geometry, block_case.element_size, second_level, block_case.last_level),
              block_case.block_lines)
        << block_case.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Bits, against the row gather

struct IsaName {
  LineFoldIsa isa;
  const char* name;
};
constexpr IsaName isas[] = {{LineFoldIsa::sse2, "sse2"},
                            {LineFoldIsa::avx2, "avx2"},
                            {LineFoldIsa::avx512, "avx512"},
                            {LineFoldIsa::neon, "neon"},
                            {LineFoldIsa::scalar, "scalar"}};

void PrintTo(const IsaName& isa, std::ostream* stream) { *stream << isa.name; }

// Values where any change of order, association, rounding or zero handling shows: ordinary
// numbers over a wide range of magnitudes, large pairs that cancel, −0.0 and +0.0, subnormals,
// and now and then infinities and NaNs. The NaN is the processor's default one, the same that
// invalid operations produce, so that no result depends on which of two NaNs an addition keeps.
// The NaN an invalid operation gives on this processor: x86-64's has the sign bit set,
// AArch64's not. Computed at run time (the operands are volatile), under the thread's default
// environment.
template <class Element>
Element default_nan() {
  volatile Element infinity = std::numeric_limits<Element>::infinity();
  return infinity - infinity;
}

template <class Element>
Element special_value(std::mt19937_64& random, bool with_non_finite) {
  using limits = std::numeric_limits<Element>;
  const u64 pick = random() % 64;
  switch (pick) {
    case 0:
      return Element(-0.0);
    case 1:
      return Element(+0.0);
    case 2:
      return limits::denorm_min() * static_cast<Element>(random() % 1000 + 1);
    case 3:
      return -limits::min() / static_cast<Element>(random() % 7 + 2);
    case 4:
      return static_cast<Element>(sizeof(Element) == 4 ? 1e8 : 1e17) * (random() % 2 == 0 ? 1 : -1);
    case 5:
      if (with_non_finite) return random() % 2 == 0 ? limits::infinity() : -limits::infinity();
      break;
    case 6:
      if (with_non_finite) return default_nan<Element>();
      break;
    default:
      break;
  }
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  const Element magnitude = static_cast<Element>(std::ldexp(mantissa(random), exponent(random)));
  return random() % 2 == 0 ? magnitude : -magnitude;
}

template <class Element>
struct Case {
  FoldGeometry geometry;
  std::vector<Element> patches;
  std::optional<std::vector<Element>> window;
};

// Random patches for every grid position of g and `surplus` more, then, when weighted, a random
// window, drawn in that order; non-finite values only where asked for.
template <class Element>
Case<Element> drawn_case(std::mt19937_64& random, const FoldGeometry& g, u64 surplus, bool weighted,
                         bool non_finite_patches, bool non_finite_window) {
  const FoldGrid grid(g);
  const u64 patch_size = g.patch_height() * g.patch_width();
  Case<Element> test_case{g, std::vector<Element>((grid.rows() * grid.columns() + surplus) * g.channels() * patch_size),
                          std::nullopt};
  for (Element& value : test_case.patches) value = special_value<Element>(random, non_finite_patches);
  if (weighted) {
    test_case.window.emplace(patch_size);
    for (Element& value : *test_case.window) value = special_value<Element>(random, non_finite_window);
  }
  return test_case;
}

// Strides below, at and above the patch size, wide patches that need several vectors (and
// vectors in part), images from exactly one patch to many, and sometimes surplus patches.
template <class Element>
Case<Element> random_case(std::mt19937_64& random, int round) {
  auto between = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  const u64 c = between(1, 4);
  const u64 ph = between(1, 9);
  const u64 pw = round % 5 == 0 ? between(17, 40) : between(1, 17);
  const u64 sh = between(1, ph + 2);
  const u64 sw = round % 3 == 0 ? between(1, 2) : between(1, pw + 3);
  const u64 h = ph + between(0, 40);
  const u64 w = pw + between(0, 70);
  const FoldGeometry g(c, {{h, ph, sh}, {w, pw, sw}});
  const u64 surplus = round % 4 == 0 ? between(1, 3) : 0;
  const bool non_finite = round % 7 == 0;
  return drawn_case<Element>(random, g, surplus, round % 2 == 1, non_finite, non_finite);
}

template <class Element>
std::vector<Element> row_gather(const Case<Element>& test_case) {
  const FoldGeometry& g = test_case.geometry;
  std::optional<ConstView<Element>> window;
  if (test_case.window) window = ConstView<Element>(test_case.window->data(), test_case.window->size());
  const RowContext<Element> context{g, FoldGrid(g),
                                    ConstView<Element>(test_case.patches.data(), test_case.patches.size()), window};
  std::vector<Element> out(g.channels() * g.height() * g.width(), untouched<Element>());
  for (u64 i = 0; i < g.channels() * g.height(); ++i) {
    gather_row(context, i, MutView<Element>(out.data() + i * g.width(), g.width()));
  }
  return out;
}

template <class Element>
LineFoldCall call_of(const Case<Element>& test_case) {
  const FoldGeometry& g = test_case.geometry;
  return LineFoldCall{test_case.patches.size(), g.channels() * g.height() * g.width(),
                      test_case.window ? std::optional<u64>(test_case.window->size()) : std::nullopt, g};
}

// The line plan of `test_case`, writing to `out`.
template <class Element>
LinePlan<Element> line_plan_of(const Case<Element>& test_case, Element* out) {
  return make_line_plan(test_case.patches.data(), out, test_case.window ? test_case.window->data() : nullptr,
                        call_of(test_case));
}

// Runs the plan over its lines in pieces the way the dispatch might cut them: units split at
// random points, each piece mapped to its lines; with staged_lines > 0 each piece is staged in
// blocks of at most that many lines.
template <class Element>
void fold_in_random_pieces(const LinePlan<Element>& plan, LineFoldIsa isa, std::mt19937_64& random,
                           u64 staged_lines = 0) {
  const LineUnits units = line_units(plan.geometry, 1 + random() % 16, sizeof(Element));
  u64 begin = 0;
  while (begin < units.units) {
    const u64 end = begin + 1 + random() % (units.units - begin);
    if (staged_lines != 0) {
      fold_lines_staged(plan, isa, first_line_of_unit(begin, units), first_line_of_unit(end, units), staged_lines);
    } else {
      fold_lines(plan, isa, first_line_of_unit(begin, units), first_line_of_unit(end, units));
    }
    begin = end;
  }
}

// The plan's fold in random pieces (as fold_in_random_pieces cuts them) into a fresh output of
// `length` untouched elements in place of the plan's own.
template <class Element>
std::vector<Element> folded_in_random_pieces(LinePlan<Element> plan, u64 length, LineFoldIsa isa,
                                             std::mt19937_64& random) {
  std::vector<Element> pieces(length, untouched<Element>());
  plan.out = pieces.data();
  fold_in_random_pieces(plan, isa, random);
  return pieces;
}

// An output of `count` elements that starts one element past a 64-byte boundary, so that its
// first elements come before a vector boundary and are stored normally; an untouched element
// lies on either side of it.
template <class Element>
struct OffsetOutput {
  std::vector<Element> storage;
  Element* start;

  explicit OffsetOutput(u64 count) : storage(count + 64 / sizeof(Element) + 2, untouched<Element>()) {
    const u64 to_boundary = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 / sizeof(Element);
    start = storage.data() + to_boundary + 1;
  }
  OffsetOutput(const OffsetOutput&) = delete;
  OffsetOutput& operator=(const OffsetOutput&) = delete;

  bool neighbours_untouched(u64 count) const {
    return bits_of(start[-1]) == bits_of(untouched<Element>()) &&
           bits_of(start[count]) == bits_of(untouched<Element>());
  }
};

class LineFoldBits : public testing::TestWithParam<std::tuple<IsaName, bool>> {
 protected:
  void SetUp() override {
    if (!line_fold_isa_available(isa())) GTEST_SKIP() << "this processor has no " << std::get<0>(GetParam()).name;
  }
  LineFoldIsa isa() const { return std::get<0>(GetParam()).isa; }
  bool doubles() const { return std::get<1>(GetParam()); }

  // Whole band, random pieces, and (for the patches that never overlap) non-temporal stores into
  // an output that starts one element past a vector boundary: all must equal the row gather.
  template <class Element>
  void compare(int rounds, unsigned seed) {
    std::mt19937_64 random(seed);
    for (int round = 0; round < rounds; ++round) {
      const Case<Element> test_case = random_case<Element>(random, round);
      const FoldGeometry& g = test_case.geometry;
      SCOPED_TRACE(testing::Message() << "round " << round << ": " << g << (test_case.window ? ", window" : "") << ", "
                                      << test_case.patches.size() << " patch elements");
      const std::vector<Element> expected = row_gather(test_case);
      const LineFoldCall call = call_of(test_case);
      ASSERT_TRUE(line_fold_applies(call));
      const Element* const window = test_case.window ? test_case.window->data() : nullptr;

      std::vector<Element> whole(expected.size(), untouched<Element>());
      const LinePlan<Element> plan = make_line_plan(test_case.patches.data(), whole.data(), window, call);
      ASSERT_FALSE(plan.stream);  // far below any last-level cache
      fold_lines(plan, isa(), 0, g.height());
      ASSERT_TRUE(same_bits(whole, expected)) << "whole band";

      const std::vector<Element> pieces = folded_in_random_pieces(plan, expected.size(), isa(), random);
      ASSERT_TRUE(same_bits(pieces, expected)) << "random pieces";

      {
        // Staged in blocks of a random height (one line up to the whole image): each block's
        // copy begins, and may end, with plain stores around its non-temporal ones.
        const OffsetOutput<Element> staged_out(expected.size());
        LinePlan<Element> staged = plan;
        staged.out = staged_out.start;
        const u64 block_lines = 1 + random() % g.height();
        fold_in_random_pieces(staged, isa(), random, block_lines);
        ASSERT_TRUE(same_bits(staged_out.start, expected.data(), expected.size()))
            << "staged in blocks of " << block_lines;
        ASSERT_TRUE(staged_out.neighbours_untouched(expected.size())) << "staged in blocks of " << block_lines;
      }

      if (g.vertical_stride() >= g.patch_height() && g.horizontal_stride() >= g.patch_width()) {
        const OffsetOutput<Element> streamed_out(expected.size());
        LinePlan<Element> streamed = plan;
        streamed.out = streamed_out.start;
        streamed.stream = true;
        fold_in_random_pieces(streamed, isa(), random);
        ASSERT_TRUE(same_bits(streamed_out.start, expected.data(), expected.size())) << "streamed";
      }
    }
  }
};

TEST_P(LineFoldBits, SameBitsAsTheRowGather) {
  if (doubles()) {
    compare<double>(400, 101);
  } else {
    compare<float>(400, 202);
  }
}

// The shapes of the benchmark cases, scaled down: the variants pick lane types and orders by
// stride and patch width, and these are the choices that matter most.
TEST_P(LineFoldBits, BenchmarkLikeShapes) {
  struct Shape {
    FoldGeometry geometry;
    bool weighted;
  };
  const Shape shapes[] = {
      {FoldGeometry(1, {{40, 8, 1}, {64, 8, 1}}), false},       // dense: stride one element
      {FoldGeometry(3, {{36, 8, 4}, {72, 8, 4}}), true},        // rgb-hann: half-overlapping, windowed
      {FoldGeometry(64, {{12, 3, 1}, {12, 3, 1}}), false},      // col2im: three-element patches
      {FoldGeometry(1, {{48, 16, 8}, {72, 16, 8}}), true},      // large-hann
      {FoldGeometry(1, {{64, 32, 32}, {64, 32, 32}}), false},   // tiles: no overlap
      {FoldGeometry(1, {{1, 1, 1}, {4096, 1024, 256}}), true},  // audio: one line
      {FoldGeometry(1, {{8, 4, 2}, {8, 4, 2}}), false},         // tiny
  };
  std::mt19937_64 random(303);
  for (const Shape& shape : shapes) {
    const FoldGeometry& g = shape.geometry;
    SCOPED_TRACE(testing::Message() << g);
    auto run_shape = [&]<class Element>(Element) {
      const Case<Element> test_case = drawn_case<Element>(random, g, 0, shape.weighted, false, false);
      const std::vector<Element> expected = row_gather(test_case);
      std::vector<Element> out(expected.size(), untouched<Element>());
      const LinePlan<Element> plan = line_plan_of(test_case, out.data());
      fold_in_random_pieces(plan, isa(), random);
      EXPECT_TRUE(same_bits(out, expected));
    };
    if (doubles()) {
      run_shape(0.0);
    } else {
      run_shape(0.0f);
    }
  }
}

// Two strides keep their sums in registers along each line: one element with patches one vector
// wide (2, 4, 8 or 16 elements) or narrower but more than half of it, and one vector with patches
// two to four vectors wide.
// These cut both paths at their edges: grids of two patches, grids just one patch wider than a
// vector and with every remainder of the vector's width (the vectors of the output left of the
// sums start part-way and end at 0), patch heights that leave groups of 8, 4, 2 and 1 lines of a
// grid row (in whole bands and in random pieces), several channels, windowed and not, and lines
// with columns right of the last patch that no patch reaches.
TEST_P(LineFoldBits, StridesWithSumsInRegisters) {
  struct Shape {
    u64 c;
    u64 h;
    u64 ph;
    u64 sh;
    u64 pw;
    u64 sw;
    u64 grid_w;
    bool weighted;
    u64 uncovered_columns = 0;
  };
  const Shape shapes[] = {
      // One element.
      {1, 20, 8, 1, 8, 1, 9, false},
      {1, 20, 8, 1, 8, 1, 10, true},
      {2, 17, 7, 2, 8, 1, 14, false},
      {1, 16, 15, 1, 16, 1, 17, true},
      {3, 9, 3, 1, 16, 1, 26, false},
      {1, 12, 11, 3, 16, 1, 34, true},
      {1, 10, 4, 1, 4, 1, 5, false},
      {2, 13, 6, 1, 4, 1, 8, true},
      {1, 30, 13, 4, 4, 1, 16, false},
      {1, 6, 2, 1, 2, 1, 3, true},
      {2, 9, 5, 2, 2, 1, 4, false},
      {1, 40, 9, 1, 2, 1, 33, true},
      // One element, patches narrower than the vector: the lines' ends taken element by element,
      // groups of lines across channels, and (with columns no patch reaches) none of that.
      {3, 12, 3, 1, 3, 1, 10, false},
      {64, 5, 3, 1, 3, 1, 6, true},
      {2, 10, 5, 1, 5, 1, 12, true},
      {4, 7, 3, 2, 7, 1, 10, true},
      {1, 14, 6, 2, 11, 1, 24, false},
      {1, 9, 3, 1, 3, 1, 9, true, 2},
      {2, 8, 5, 1, 5, 1, 13, false, 3},
      // One vector.
      {1, 20, 8, 4, 8, 4, 2, true},
      {3, 36, 8, 4, 8, 4, 17, true},
      {1, 19, 16, 8, 16, 8, 2, false},
      {1, 48, 16, 8, 16, 8, 9, true},
      {2, 21, 15, 1, 24, 8, 5, false},
      {1, 25, 9, 2, 32, 8, 3, true},
      {1, 12, 3, 1, 32, 16, 2, true},
      {2, 18, 6, 3, 48, 16, 4, false},
      {1, 14, 13, 5, 64, 16, 3, true},
      {1, 16, 8, 2, 4, 2, 21, true},
      {2, 11, 4, 4, 6, 2, 7, false},
      {1, 9, 9, 1, 12, 4, 6, true},
      // One vector, and columns no patch reaches.
      {1, 20, 8, 4, 8, 4, 5, true, 3},
      {3, 37, 8, 4, 8, 4, 17, false, 1},
      {1, 50, 16, 8, 16, 8, 9, true, 7},
      {2, 18, 6, 3, 48, 16, 4, false, 15},
      {1, 13, 4, 2, 4, 2, 6, true, 1},
  };
  std::mt19937_64 random(404);
  for (const Shape& shape : shapes) {
    const FoldGeometry g(shape.c,
                         {{shape.h, shape.ph, shape.sh},
                          {shape.pw + (shape.grid_w - 1) * shape.sw + shape.uncovered_columns, shape.pw, shape.sw}});
    SCOPED_TRACE(testing::Message() << g << (shape.weighted ? ", window" : ""));
    auto run_shape = [&]<class Element>(Element) {
      const Case<Element> test_case = drawn_case<Element>(random, g, 0, shape.weighted, true, false);
      const std::vector<Element> expected = row_gather(test_case);
      std::vector<Element> whole(expected.size(), untouched<Element>());
      const LinePlan<Element> plan = line_plan_of(test_case, whole.data());
      fold_lines(plan, isa(), 0, g.height());
      EXPECT_TRUE(same_bits(whole, expected)) << "whole band";
      const std::vector<Element> pieces = folded_in_random_pieces(plan, expected.size(), isa(), random);
      EXPECT_TRUE(same_bits(pieces, expected)) << "random pieces";
    };
    if (doubles()) {
      run_shape(0.0);
    } else {
      run_shape(0.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, LineFoldBits, testing::Combine(testing::ValuesIn(isas), testing::Bool()),
                         [](const testing::TestParamInfo<LineFoldBits::ParamType>& variant) {
                           return std::string(std::get<0>(variant.param).name) +
                                  (std::get<1>(variant.param) ? "_f64" : "_f32");
                         });

// A run of terms added by each variant: each element out + in·window (or out + in), rounded
// twice, for every length around the vector widths (the masked and single-element ends), and
// not one element past the run touched.
template <class Element>
void check_add_terms(LineFoldIsa isa) {
  std::mt19937_64 random(31);
  const AddTerms<Element> add = add_terms_of<Element>(isa);
  for (u64 n = 0; n <= 70; ++n) {
    for (const bool windowed : {false, true}) {
      SCOPED_TRACE("n " + std::to_string(n) + (windowed ? ", window" : ""));
      std::vector<Element> in(n), window(n), out(n + 1), expected(n + 1);
      for (u64 i = 0; i < n; ++i) {
        in[i] = special_value<Element>(random, true);
        window[i] = special_value<Element>(random, true);
        out[i] = special_value<Element>(random, true);
        expected[i] = out[i] + (windowed ? in[i] * window[i] : in[i]);
      }
      out[n] = expected[n] = untouched<Element>();
      add(out.data(), in.data(), windowed ? window.data() : nullptr, n);
      EXPECT_TRUE(same_bits(out, expected));
    }
  }
}

TEST(LineFoldAddTerms, EveryVariantAddsEachTermRoundedAsTheScalarSum) {
  for (const IsaName& variant : isas) {
    if (!line_fold_isa_available(variant.isa)) continue;
    SCOPED_TRACE(variant.name);
    check_add_terms<float>(variant.isa);
    check_add_terms<double>(variant.isa);
  }
}

// Every processor has a variant, so every call that cannot fail takes the line fold: the scalar
// one everywhere, the baseline vector one of its architecture, and a wider x86-64 one preferred
// whenever the processor has it.
TEST(LineFoldIsa, PreferredVariantIsAvailable) {
  EXPECT_TRUE(line_fold_isa_available(LineFoldIsa::scalar));
  EXPECT_TRUE(line_fold_isa_available(preferred_line_fold_isa()));
  EXPECT_TRUE(line_fold_applies(valid));
#if defined(__x86_64__)
  EXPECT_TRUE(line_fold_isa_available(LineFoldIsa::sse2));
  EXPECT_FALSE(line_fold_isa_available(LineFoldIsa::neon));
  if (line_fold_isa_available(LineFoldIsa::avx512)) {
    EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::avx512);
  } else if (line_fold_isa_available(LineFoldIsa::avx2)) {
    EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::avx2);
  } else {
    EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::sse2);
  }
#elif defined(__aarch64__)
  EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::neon);
  for (const LineFoldIsa x86 : {LineFoldIsa::sse2, LineFoldIsa::avx2, LineFoldIsa::avx512}) {
    EXPECT_FALSE(line_fold_isa_available(x86));
  }
#else
  EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::scalar);
#endif
}

// ---------------------------------------------------------------------------------------------
// The plan's shape, checked in the builds with debug checks

#if defined(QUILT_DEBUG_CHECKS)

struct BrokenPlan {
  const char* name;
  void (*breaks)(LinePlan<float>& plan, u64& line_begin, u64& line_end);
  const char* message;
};

// The variants read and write without checks: each of these would take them outside the views,
// or stream where patches overlap, and must end the process instead.
const BrokenPlan broken_plans[] = {
    {"lines_past_the_image", [](LinePlan<float>&, u64&, u64& end) { end = 7; },
     "the lines of a piece are an ordered range inside the image"},
    {"lines_out_of_order", [](LinePlan<float>&, u64& begin, u64& end) { begin = 3, end = 2; },
     "the lines of a piece are an ordered range inside the image"},
    {"grid_not_the_geometrys", [](LinePlan<float>& plan, u64&, u64&) { plan.grid = FoldGrid({3, 6}); },
     "a line plan is of a planar geometry"},
    {"patch_wider_than_the_image",
     [](LinePlan<float>& plan, u64&, u64&) { plan.geometry = FoldGeometry(2, {{6, 3, 2}, {7, 8, 1}}); },
     "a line plan is of a planar geometry"},
    {"streaming_overlapping_patches", [](LinePlan<float>& plan, u64&, u64&) { plan.stream = true; },
     "a line plan is of a planar geometry"},
};

TEST(LineFoldPlanDeathTest, BrokenPlansEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The path cases' call: 2 channels of 6 × 7, 3 × 2 patches at stride 2 × 1 (they overlap).
  std::vector<float> patches(valid.patches_length, 1.0f);
  std::vector<float> out(valid.out_length);
  ASSERT_TRUE(line_fold_applies(valid));
  for (const BrokenPlan& broken : broken_plans) {
    SCOPED_TRACE(broken.name);
    LinePlan<float> plan = make_line_plan<float>(patches.data(), out.data(), nullptr, valid);
    u64 line_begin = 0;
    u64 line_end = valid.geometry.height();
    broken.breaks(plan, line_begin, line_end);
    EXPECT_DEATH(fold_lines(plan, preferred_line_fold_isa(), line_begin, line_end),
                 std::string("invariant broken: ") + broken.message);
  }
}

#endif  // QUILT_DEBUG_CHECKS

}  // namespace
}  // namespace quilt::kernel
