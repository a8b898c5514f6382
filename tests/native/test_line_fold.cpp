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

#include "kernel/gather.hpp"
#include "kernel/line_fold.hpp"
#include "kernel_test_support.hpp"

namespace quilt::kernel {
namespace {

constexpr u64 u64_max = std::numeric_limits<u64>::max();

using testing_support::Geometry;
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
constexpr LineFoldCall valid{needed, 2 * 6 * 7, std::nullopt, 2, 3, 2, 6, 7, 2, 1};

LineFoldCall with(LineFoldCall call, auto change) {
  change(call);
  return call;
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
    {"patch_taller_than_image", with(valid, [](auto& c) { c.ph = 7; }), false},
    {"patch_wider_than_image", with(valid, [](auto& c) { c.pw = 8; }), false},
    {"patch_as_tall_as_image",
     with(valid, [](auto& c) { c.ph = 6, c.patches_length = 6 * 2 * 6 * 2; }), true},
    {"empty_patch_rows", with(valid, [](auto& c) { c.ph = 0; }), false},
    {"empty_patch_columns", with(valid, [](auto& c) { c.pw = 0; }), false},
    {"zero_vertical_stride", with(valid, [](auto& c) { c.sh = 0; }), false},
    {"zero_horizontal_stride", with(valid, [](auto& c) { c.sw = 0; }), false},
    {"zero_width", with(valid, [](auto& c) { c.w = 0, c.out_length = 0; }), false},
    {"no_channels", with(valid, [](auto& c) { c.c = 0, c.out_length = 0, c.patches_length = 0; }), true},
    // Sizes whose products wrap, with lengths that match the wrapped values: only the detection
    // of the wrap keeps these on the row gather, which fails them term by term.
    {"output_size_wraps", LineFoldCall{0, 0, std::nullopt, u64{1} << 32, 1, 1, u64{1} << 32, u64{1} << 32, 1, 1},
     false},
    {"grid_size_wraps", LineFoldCall{u64_max, u64{1} << 63, std::nullopt, 1, 2, 2, u64{1} << 32, u64{1} << 31, 1, 1},
     false},
};

TEST(LineFoldPath, TakenOnlyByCallsThatCannotFail) {
  if (!line_fold_isa_available(LineFoldIsa::sse2)) GTEST_SKIP() << "no line fold on this processor";
  for (const PathCase& path_case : path_cases) {
    SCOPED_TRACE(path_case.name);
    EXPECT_EQ(line_fold_applies(path_case.call), path_case.applies);
  }
}

// Every call the line fold takes reads only inside its views: the row gather over the same
// views never fails for it (a failure here would be a call whose failure the fast path hides).
TEST(LineFoldPath, TakenCallsNeverFailInTheRowGather) {
  if (!line_fold_isa_available(LineFoldIsa::sse2)) GTEST_SKIP() << "no line fold on this processor";
  std::mt19937_64 random(17);
  auto between = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    const Geometry g{between(1, 3), between(0, 7), between(0, 7), between(0, 8), between(0, 8), between(1, 4),
                     between(1, 4)};
    const u64 grid_h = (g.h - g.ph) / g.sh + 1;
    const u64 grid_w = (g.w - g.pw) / g.sw + 1;
    const u64 full = grid_h * grid_w * g.c * g.ph * g.pw;
    const u64 patches_length = full < 4096 ? between(full > 3 ? full - 3 : 0, full + 3) : 0;
    const u64 window_length = between(0, g.ph * g.pw + 1);
    const bool weighted = round % 2 == 0;
    const LineFoldCall call{patches_length, g.c * g.h * g.w,
                            weighted ? std::optional<u64>(window_length) : std::nullopt,
                            g.c, g.ph, g.pw, g.h, g.w, g.sh, g.sw};
    if (!line_fold_applies(call)) continue;
    ++taken;
    const std::vector<double> patches(patches_length, 1.0);
    const std::vector<double> window(window_length, 1.0);
    std::vector<double> out(call.out_length);
    std::optional<ConstView<double>> window_view;
    if (weighted) window_view = ConstView<double>(window.data(), window.size());
    const RowContext<double> context{g.c, g.h, g.ph, g.pw, g.sh, g.sw, grid_h, grid_w,
                                     ConstView<double>(patches.data(), patches.size()), window_view};
    for (u64 i = 0; i < g.c * g.h; ++i) {
      EXPECT_NO_THROW(gather_row(context, i, MutView<double>(out.data() + i * g.w, g.w)))
          << "c " << g.c << " h " << g.h << " w " << g.w << " ph " << g.ph << " pw " << g.pw << " sh " << g.sh
          << " sw " << g.sw << " patches " << patches_length;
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
        SCOPED_TRACE(testing::Message() << "c " << c << " h " << h << " threads " << threads);
        const LineUnits units = line_units(c, h, threads);
        ASSERT_EQ(units.units, c * h);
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
        EXPECT_EQ(pieces_with_lines, units.blocks);
        // Enough blocks that every thread finds work where the image allows it.
        EXPECT_GE(units.blocks, std::min<u64>(h, 4 * threads));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bits, against the row gather

struct IsaName {
  LineFoldIsa isa;
  const char* name;
};
constexpr IsaName isas[] = {{LineFoldIsa::sse2, "sse2"}, {LineFoldIsa::avx2, "avx2"}, {LineFoldIsa::avx512, "avx512"}};

void PrintTo(const IsaName& isa, std::ostream* stream) { *stream << isa.name; }

// Values where any change of order, association, rounding or zero handling shows: ordinary
// numbers over a wide range of magnitudes, large pairs that cancel, −0.0 and +0.0, subnormals,
// and now and then infinities and NaNs. The NaN is the processor's default one, the same that
// invalid operations produce, so that no result depends on which of two NaNs an addition keeps.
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
      if (with_non_finite) return -limits::quiet_NaN();  // x86's default NaN has the sign bit set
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
  Geometry geometry;
  u64 grid_h;
  u64 grid_w;
  std::vector<Element> patches;
  std::optional<std::vector<Element>> window;
};

// Strides below, at and above the patch size, wide patches that need several vectors (and
// vectors in part), images from exactly one patch to many, and sometimes surplus patches.
template <class Element>
Case<Element> random_case(std::mt19937_64& random, int round) {
  auto between = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  Geometry g{};
  g.c = between(1, 4);
  g.ph = between(1, 9);
  g.pw = round % 5 == 0 ? between(17, 40) : between(1, 17);
  g.sh = between(1, g.ph + 2);
  g.sw = round % 3 == 0 ? between(1, 2) : between(1, g.pw + 3);
  g.h = g.ph + between(0, 40);
  g.w = g.pw + between(0, 70);
  const u64 grid_h = (g.h - g.ph) / g.sh + 1;
  const u64 grid_w = (g.w - g.pw) / g.sw + 1;
  const u64 surplus = round % 4 == 0 ? between(1, 3) : 0;
  const bool non_finite = round % 7 == 0;
  Case<Element> test_case{g, grid_h, grid_w, std::vector<Element>((grid_h * grid_w + surplus) * g.c * g.ph * g.pw),
                          std::nullopt};
  for (Element& value : test_case.patches) value = special_value<Element>(random, non_finite);
  if (round % 2 == 1) {
    test_case.window.emplace(g.ph * g.pw);
    for (Element& value : *test_case.window) value = special_value<Element>(random, non_finite);
  }
  return test_case;
}

template <class Element>
std::vector<Element> row_gather(const Case<Element>& test_case) {
  const Geometry& g = test_case.geometry;
  std::optional<ConstView<Element>> window;
  if (test_case.window) window = ConstView<Element>(test_case.window->data(), test_case.window->size());
  const RowContext<Element> context{g.c, g.h, g.ph, g.pw, g.sh, g.sw, test_case.grid_h, test_case.grid_w,
                                    ConstView<Element>(test_case.patches.data(), test_case.patches.size()), window};
  std::vector<Element> out(g.c * g.h * g.w, untouched<Element>());
  for (u64 i = 0; i < g.c * g.h; ++i) gather_row(context, i, MutView<Element>(out.data() + i * g.w, g.w));
  return out;
}

template <class Element>
LineFoldCall call_of(const Case<Element>& test_case) {
  const Geometry& g = test_case.geometry;
  return LineFoldCall{test_case.patches.size(),
                      g.c * g.h * g.w,
                      test_case.window ? std::optional<u64>(test_case.window->size()) : std::nullopt,
                      g.c, g.ph, g.pw, g.h, g.w, g.sh, g.sw};
}

// Runs the plan over its lines in pieces the way the dispatch might cut them: units split at
// random points, each piece mapped to its lines.
template <class Element>
void fold_in_random_pieces(const LinePlan<Element>& plan, LineFoldIsa isa, std::mt19937_64& random) {
  const LineUnits units = line_units(plan.c, plan.h, 1 + random() % 16);
  u64 begin = 0;
  while (begin < units.units) {
    const u64 end = begin + 1 + random() % (units.units - begin);
    fold_lines(plan, isa, first_line_of_unit(begin, units), first_line_of_unit(end, units));
    begin = end;
  }
}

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
      const Geometry& g = test_case.geometry;
      SCOPED_TRACE(testing::Message() << "round " << round << ": c " << g.c << " h " << g.h << " w " << g.w << " ph "
                                      << g.ph << " pw " << g.pw << " sh " << g.sh << " sw " << g.sw
                                      << (test_case.window ? ", window" : "") << ", " << test_case.patches.size()
                                      << " patch elements");
      const std::vector<Element> expected = row_gather(test_case);
      const LineFoldCall call = call_of(test_case);
      ASSERT_TRUE(line_fold_applies(call));
      const Element* const window = test_case.window ? test_case.window->data() : nullptr;

      std::vector<Element> whole(expected.size(), untouched<Element>());
      const LinePlan<Element> plan = make_line_plan(test_case.patches.data(), whole.data(), window, call);
      ASSERT_FALSE(plan.stream);  // far below any last-level cache
      fold_lines(plan, isa(), 0, g.h);
      ASSERT_TRUE(same_bits(whole, expected)) << "whole band";

      std::vector<Element> pieces(expected.size(), untouched<Element>());
      LinePlan<Element> piece_plan = plan;
      piece_plan.out = pieces.data();
      fold_in_random_pieces(piece_plan, isa(), random);
      ASSERT_TRUE(same_bits(pieces, expected)) << "random pieces";

      if (g.sh >= g.ph && g.sw >= g.pw) {
        // The output starts one element past a 64-byte boundary: the first elements of the
        // output come before a vector boundary and are stored normally.
        constexpr u64 per_line = 64 / sizeof(Element);
        std::vector<Element> storage(expected.size() + per_line + 1, untouched<Element>());
        const u64 to_boundary = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 / sizeof(Element);
        Element* const start = storage.data() + to_boundary + 1;
        LinePlan<Element> streamed = plan;
        streamed.out = start;
        streamed.stream = true;
        fold_in_random_pieces(streamed, isa(), random);
        ASSERT_TRUE(same_bits(start, expected.data(), expected.size())) << "streamed";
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
    Geometry geometry;
    bool weighted;
  };
  const Shape shapes[] = {
      {{1, 40, 64, 8, 8, 1, 1}, false},    // dense: stride one element
      {{3, 36, 72, 8, 8, 4, 4}, true},     // rgb-hann: half-overlapping, windowed
      {{64, 12, 12, 3, 3, 1, 1}, false},   // col2im: three-element patches
      {{1, 48, 72, 16, 16, 8, 8}, true},   // large-hann
      {{1, 64, 64, 32, 32, 32, 32}, false},  // tiles: no overlap
      {{1, 1, 4096, 1, 1024, 1, 256}, true},  // audio: one line
      {{1, 8, 8, 4, 4, 2, 2}, false},      // tiny
  };
  std::mt19937_64 random(303);
  for (const Shape& shape : shapes) {
    const Geometry& g = shape.geometry;
    SCOPED_TRACE(testing::Message() << "c " << g.c << " h " << g.h << " w " << g.w << " ph " << g.ph << " pw " << g.pw
                                    << " sh " << g.sh << " sw " << g.sw);
    auto run_shape = [&]<class Element>(Element) {
      Case<Element> test_case{g, (g.h - g.ph) / g.sh + 1, (g.w - g.pw) / g.sw + 1, {}, std::nullopt};
      test_case.patches.resize(test_case.grid_h * test_case.grid_w * g.c * g.ph * g.pw);
      for (Element& value : test_case.patches) value = special_value<Element>(random, false);
      if (shape.weighted) {
        test_case.window.emplace(g.ph * g.pw);
        for (Element& value : *test_case.window) value = special_value<Element>(random, false);
      }
      const std::vector<Element> expected = row_gather(test_case);
      std::vector<Element> out(expected.size(), untouched<Element>());
      const LinePlan<Element> plan = make_line_plan(test_case.patches.data(), out.data(),
                                                    test_case.window ? test_case.window->data() : nullptr,
                                                    call_of(test_case));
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

INSTANTIATE_TEST_SUITE_P(Variants, LineFoldBits, testing::Combine(testing::ValuesIn(isas), testing::Bool()),
                         [](const testing::TestParamInfo<LineFoldBits::ParamType>& variant) {
                           return std::string(std::get<0>(variant.param).name) +
                                  (std::get<1>(variant.param) ? "_f64" : "_f32");
                         });

#if defined(__x86_64__)
TEST(LineFoldIsa, PreferredVariantIsAvailable) {
  EXPECT_TRUE(line_fold_isa_available(LineFoldIsa::sse2));
  EXPECT_TRUE(line_fold_isa_available(preferred_line_fold_isa()));
  // A wider variant is preferred whenever the processor has it.
  if (line_fold_isa_available(LineFoldIsa::avx512)) {
    EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::avx512);
  } else if (line_fold_isa_available(LineFoldIsa::avx2)) {
    EXPECT_EQ(preferred_line_fold_isa(), LineFoldIsa::avx2);
  }
}
#else
// The variants are x86-64 code: elsewhere none is available and every call keeps the row gather.
TEST(LineFoldIsa, NoVariantOffX86) {
  for (const IsaName& variant : isas) {
    SCOPED_TRACE(variant.name);
    EXPECT_FALSE(line_fold_isa_available(variant.isa));
  }
  EXPECT_FALSE(line_fold_applies(valid));
}
#endif

}  // namespace
}  // namespace quilt::kernel
