// The same bits on every platform: the kernel's results for the native rows of the digest table
// (tests/digests/bit_identity.txt), on pools of 1 and 4 threads, against the digests recorded
// there. Another processor, compiler or operating system that sums in another order, fuses a
// product into a sum, flushes a subnormal or splits the work differently changes a digest.
//
// QUILT_RECORD_DIGESTS=1 writes the digests computed here into the table instead (on one
// thread), for when a result is meant to change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/fold/fold_add.hpp"
#include "kernel/fold/fold_band.hpp"
#include "kernel/fold/fold_nd.hpp"
#include "kernel/fold/frame_counts.hpp"
#include "kernel/overlap_add/overlap_add_frames.hpp"
#include "kernel/overlap_add/overlap_add_transposed.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/unfold/unfold.hpp"
#include "kernel/weights/coverage.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"
#include "sha256.hpp"

namespace quilt::kernel {
namespace {

using testing_support::sha256_hex;
using testing_support::untouched;

// Reads the digest table, keeps the rows marked native, and recomputes each one: inputs come from
// an integer formula, the named kernel runs on them, and the raw bytes of its output are hashed.
// Normally the digest is compared with the recorded one on two pool sizes in turn. With the
// recording variable set, one pool computes the digests and the table is rewritten instead. Sizes,
// seeds and constants used in building a result are all part of what a digest fixes, so changing
// one means recording again.
const std::string table_path = std::string(QUILT_DIGEST_TABLE);

// One line of the table.
struct DigestRow {
  std::string operation;
  // "f32" selects float; other text selects double.
  std::string dtype;
  u64 channels = 0;
  // Outermost axis first, one to three sizes. The three lists must be equally long, since the
  // image's count is used to index the other two.
  std::vector<u64> image, patch, stride;
  bool windowed = false;
  // Band of lines along the outermost axis, as first and stop; the whole extent unless the extra
  // field says otherwise.
  AxisRange rows{0, 0};
  // Number of grid rows put in the head run; read by band_fold alone.
  u64 split = 0;
  bool divided = false;
  std::string digest;
  std::string line;  // as read, for messages and for recording
};

// Splits at each x, so "30x11" gives {30, 11}. std::stoull throws on a part that does not start
// with a number.
std::vector<u64> sizes_of(const std::string& text) {
  std::vector<u64> sizes;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, 'x');) sizes.push_back(std::stoull(part));
  return sizes;
}

// `rows=first:stop,split=n,divided`, or `-`.
void read_extra(const std::string& extra, DigestRow& row) {
  // Needs row.image to be filled already; at(0) throws if it is empty.
  row.rows = AxisRange{0, row.image.at(0)};
  if (extra == "-") return;
  std::stringstream stream(extra);
  for (std::string item; std::getline(stream, item, ',');) {
    if (item.rfind("rows=", 0) == 0) {
      // In "rows=3:12" the colon is at 6, so substr(5, 1) gives 3 and substr(7) gives 12.
      const std::size_t colon = item.find(':');
      row.rows = AxisRange{std::stoull(item.substr(5, colon - 5)), std::stoull(item.substr(colon + 1))};
    } else if (item.rfind("split=", 0) == 0) {
      row.split = std::stoull(item.substr(6));
    } else if (item == "divided") {
      row.divided = true;
    } else {
      ADD_FAILURE() << "unknown extra '" << item << "'";
    }
  }
}

std::vector<DigestRow> native_rows() {
  std::ifstream file(table_path);
  EXPECT_TRUE(file) << "cannot read " << table_path;
  std::vector<DigestRow> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    std::string checker, image, patch, stride, window, extra;
    DigestRow row;
    // Ten fields parted by whitespace. Image, patch, stride, window and extra go through strings
    // first, as they need further parsing.
    fields >> checker >> row.operation >> row.dtype >> row.channels >> image >> patch >> stride >> window >> extra >>
        row.digest;
    // Checked before the filter on the checker, so lines meant for other checkers must have the
    // same fields too.
    EXPECT_FALSE(fields.fail()) << "not a table line: " << line;
    if (checker != "native") continue;
    row.image = sizes_of(image);
    row.patch = sizes_of(patch);
    row.stride = sizes_of(stride);
    row.windowed = window == "window";
    read_extra(extra, row);
    // Kept unaltered, because record finds the row's place in the table by comparing whole lines.
    row.line = line;
    rows.push_back(row);
  }
  return rows;
}

// Input element `index` of stream `seed`: a 24-bit signed integer times a power of two from 2^-30
// to 2^-15, exact in float32 and float64 alike, so the inputs are the same bits wherever they are
// made (the Python suite makes them the same way).
template <class Element>
std::vector<Element> inputs(u64 count, u64 seed) {
  std::vector<Element> values(count);
  for (u64 index = 0; index < count; ++index) {
    // The unsigned products wrap modulo 2^64 by definition, which makes the mixing the same on
    // every platform.
    u64 x = (index + 1) * 0x9E3779B97F4A7C15u + seed * 0xD1B54A32D192ED03u;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93u;
    x ^= x >> 32;
    // Bits 40 to 63 give 0 to 16777215, and taking off 2^23 leaves -8388608 to 8388607. A float's
    // 24-bit significand holds each of these, so the cast below does not round.
    const auto mantissa =
        static_cast<double>(static_cast<std::int64_t>((x >> 40) & 0xFFFFFF) - (std::int64_t{1} << 23));
    values[index] = static_cast<Element>(std::ldexp(mantissa, static_cast<int>(x & 0xF) - 30));
  }
  return values;
}

// An empty list gives 1.
u64 product(const std::vector<u64>& sizes) {
  u64 result = 1;
  for (const u64 size : sizes) result *= size;
  return result;
}

FoldGeometry geometry_of(const DigestRow& row) {
  const u64 c = row.channels;
  const auto axis = [&](std::size_t index) {
    return SpatialAxis{row.image[index], row.patch[index], row.stride[index]};
  };
  switch (row.image.size()) {
    case 1:
      return FoldGeometry(c, {axis(0)});
    case 2:
      return FoldGeometry(c, {axis(0), axis(1)});
    default:
      return FoldGeometry(c, {axis(0), axis(1), axis(2)});
  }
}

u64 grid_size(const DigestRow& row) {
  u64 size = 1;
  for (std::size_t index = 0; index < row.image.size(); ++index) {
    // The patch must not exceed the image and the stride must not be 0, or the unsigned difference
    // wraps or the division fails. An extent of 45 with patch 7 and stride 3 gives 38 / 3 + 1 =
    // 13.
    size *= (row.image[index] - row.patch[index]) / row.stride[index] + 1;
  }
  return size;
}

// The row's result on `pool`, as bytes.
template <class E>
std::string result_digest(const DigestRow& row, platform::ThreadPool& thread_pool) {
  auto access = [&]() -> platform::ThreadPool& { return thread_pool; };
  const PoolAccess pool(access);
  const FoldGeometry geometry = geometry_of(row);
  const u64 c = row.channels;
  const u64 patch_size = product(row.patch);
  // Stream 2 is the window's, stream 1 feeds the patches, images and frames, and stream 3 the band
  // weights, so the inputs of one row do not repeat each other.
  const std::vector<E> window_values = inputs<E>(patch_size, 2);
  // The view refers to window_values, which must outlive the kernel calls below.
  const std::optional<ConstView<E>> window =
      row.windowed ? std::optional<ConstView<E>>(ConstView<E>(window_values.data(), patch_size)) : std::nullopt;
  // Hashing bytes is stricter than comparing values: 0.0 and -0.0 give different digests.
  const auto digest_of = [](const std::vector<E>& out) { return sha256_hex(out.data(), out.size() * sizeof(E)); };

  const std::string& op = row.operation;
  if (op == "fold_add" || op == "fold" || op == "reconstruct") {
    const std::vector<E> patches = inputs<E>(grid_size(row) * c * patch_size, 1);
    std::vector<E> out(c * product(row.image), untouched<E>());
    const ConstView<E> in(patches.data(), patches.size());
    const MutView<E> onto(out.data(), out.size());
    if (op == "fold_add") {
      fold_add<E>(in, onto, geometry, window, pool);
    } else if (op == "fold") {
      fold_nd<E>(in, onto, geometry, window, row.rows, pool);
    } else {
      reconstruct_nd<E>(in, onto, geometry, window, row.rows, E(0), pool);
    }
    return digest_of(out);
  }
  if (op == "band_fold") {
    const std::vector<E> patches = inputs<E>(grid_size(row) * c * patch_size, 1);
    // Dividing by the grid positions of the outermost axis comes first and is exact, as they are a
    // factor of the grid size. For 14x6x7 with patch 4x3x3, stride 2x2x2 and 2 channels: 36 / 6 *
    // 2 * 36 = 432.
    const u64 row_length = grid_size(row) / ((row.image[0] - row.patch[0]) / row.stride[0] + 1) * c * patch_size;
    // The split must not exceed the number of grid rows, or the iterators would run past the end
    // of patches.
    const std::vector<E> head(patches.begin(), patches.begin() + static_cast<std::ptrdiff_t>(row.split * row_length));
    const std::vector<E> tail(patches.begin() + static_cast<std::ptrdiff_t>(row.split * row_length), patches.end());
    const u64 line = product(row.image) / row.image[0];
    // Three lines of weights, matching the period of 3 given to the division.
    const std::vector<E> weights = inputs<E>(3 * line, 3);
    std::optional<BandDivision<E>> division;
    if (row.divided) division = BandDivision<E>{ConstView<E>(weights.data(), weights.size()), 3, E(-7.5)};
    // Only the band's lines are held here, not the whole image.
    std::vector<E> out(c * (row.rows.stop - row.rows.first) * line, untouched<E>());
    fold_band<E>(
        BandPatches<E>{ConstView<E>(head.data(), head.size()), ConstView<E>(tail.data(), tail.size()), row.split},
        MutView<E>(out.data(), out.size()), geometry, window, row.rows, division, pool);
    return digest_of(out);
  }
  if (op == "unfold") {
    const std::vector<E> image = inputs<E>(c * product(row.image), 1);
    std::vector<E> patches(grid_size(row) * c * patch_size, untouched<E>());
    // unfold takes bytes and the element's size rather than a typed view, so both lengths are
    // multiplied by sizeof(E).
    unfold(ConstView<std::byte>(reinterpret_cast<const std::byte*>(image.data()), image.size() * sizeof(E)),
           MutView<std::byte>(reinterpret_cast<std::byte*>(patches.data()), patches.size() * sizeof(E)), geometry,
           sizeof(E), pool);
    return digest_of(patches);
  }
  if (op == "coverage") {
    // No factor for channels: the result is one value per image position.
    std::vector<E> out(product(row.image), untouched<E>());
    coverage<E>(MutView<E>(out.data(), out.size()), geometry, window, pool);
    return digest_of(out);
  }
  if (op == "overlap_add_frames" || op == "overlap_add_transposed") {
    const u64 frame_length = row.patch[0];
    // Frames are the one-axis case: patch is the frame length and stride the step between frames.
    // An image of 100 with patch 16 and stride 4 has 84 / 4 + 1 = 22 frames. The braces fill the
    // fields by position.
    const FrameCounts shape{c, frame_length, (row.image[0] - frame_length) / row.stride[0] + 1, row.stride[0]};
    const std::vector<E> frames = inputs<E>(c * frame_length * shape.frames, 1);
    std::vector<E> out(c * row.image[0], untouched<E>());
    const ConstView<E> in(frames.data(), frames.size());
    if (op == "overlap_add_frames") {
      overlap_add_frames<E>(in, MutView<E>(out.data(), out.size()), shape, window, pool);
    } else {
      overlap_add_transposed<E>(in, MutView<E>(out.data(), out.size()), shape, window, pool);
    }
    return digest_of(out);
  }
  ADD_FAILURE() << "unknown operation " << op;
  return "";
}

std::string digest_on(const DigestRow& row, platform::ThreadPool& pool) {
  return row.dtype == "f32" ? result_digest<float>(row, pool) : result_digest<double>(row, pool);
}

// Reports the pool's own reason on failure and returns null, so callers assert on the result
// before using it.
platform::Owned<platform::ThreadPool> started_pool(std::size_t threads) {
  platform::PoolStart start = platform::ThreadPool::start(platform::PoolConfig{threads});
  EXPECT_TRUE(start.pool) << std::string(std::string_view(start.failure));
  return std::move(start.pool);
}

// Writes the digests computed on one thread into the table's native rows.
void record(const std::vector<DigestRow>& rows, platform::ThreadPool& pool) {
  std::ifstream in(table_path);
  std::stringstream text;
  for (std::string line; std::getline(in, line);) {
    for (const DigestRow& row : rows) {
      // Everything up to and including the last space is kept, so the digest must be the line's
      // last word. Comments and rows of other checkers match no row and are copied as they are.
      if (line == row.line) line = line.substr(0, line.find_last_of(' ') + 1) + digest_on(row, pool);
    }
    text << line << '\n';
  }
  in.close();
  // Opening the file for writing empties it, so the whole new text is gathered first and the
  // reader closed.
  std::ofstream(table_path) << text.str();
}

TEST(BitIdentity, DigestIsSha256) {
  EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding: 56 bytes leave no room for the length in the first.
  const std::string two_blocks(56, 'a');
  EXPECT_EQ(sha256_hex(two_blocks.data(), two_blocks.size()),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

TEST(BitIdentity, ResultsMatchTheRecordedDigestsOnOneAndFourThreads) {
  const std::vector<DigestRow> rows = native_rows();
  // Without this, a table with no native rows would pass with nothing compared.
  ASSERT_FALSE(rows.empty()) << "no native rows in " << table_path;
  // A variable that is set but empty counts as not recording.
  if (const char* recording = std::getenv("QUILT_RECORD_DIGESTS"); recording != nullptr && *recording != '\0') {
    const auto pool = started_pool(1);
    ASSERT_TRUE(pool);
    record(rows, *pool);
    // Reported as skipped, not passed, since nothing was compared.
    GTEST_SKIP() << "recorded " << rows.size() << " digests into " << table_path;
  }
  // Both pools are held to the same digest, so a result that depends on the thread count fails.
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const auto pool = started_pool(threads);
    ASSERT_TRUE(pool);
    for (const DigestRow& row : rows) {
      EXPECT_EQ(digest_on(row, *pool), row.digest) << row.line << "\n  on " << threads << " thread(s)";
    }
  }
}

}  // namespace
}  // namespace quilt::kernel
