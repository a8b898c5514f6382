#include "kernel/fold/fold_nd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "kernel/fold/frame_chunks.hpp"
#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/gather.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "kernel/weights/line_division.hpp"
#include "kernel/weights/weight_table.hpp"
#include "platform/allocation.hpp"
#include "platform/debug_check.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

template <class T>
using Buffer = std::vector<T, platform::Allocator<T>>;

constexpr u64 u64_max = std::numeric_limits<u64>::max();

// Every fold here is computed as a volume: planes along z, lines along y, elements along x, with
// axes of extent, patch and stride 1 standing in for the ones a geometry does not have. A planar
// fold is one plane; a signal is one line, or, when only a range of it is asked for, a plane of
// one-element lines, so that the range is a range of lines.
struct Volume {
  u64 channels;
  SpatialAxis z;
  SpatialAxis y;
  SpatialAxis x;
  u64 grid_z;
  u64 grid_y;
  u64 grid_x;
  AxisRange planes;  // the planes the output holds
  AxisRange lines;   // the lines of each plane it holds

  u64 plane_count() const noexcept { return planes.stop - planes.first; }
  u64 line_count() const noexcept { return lines.stop - lines.first; }
};

Volume volume_of(const FoldGeometry& geometry, AxisRange rows) {
  constexpr SpatialAxis unit{1, 1, 1};
  const u64 c = geometry.channels();
  SpatialAxis axes[3] = {unit, unit, unit};
  AxisRange planes{0, 1};
  AxisRange lines{0, 1};
  switch (geometry.spatial_axes()) {
    case 3:
      axes[0] = geometry.axis(0), axes[1] = geometry.axis(1), axes[2] = geometry.axis(2);
      planes = rows;
      lines = AxisRange{0, axes[1].extent};
      break;
    case 2:
      axes[1] = geometry.axis(0), axes[2] = geometry.axis(1);
      lines = rows;
      break;
    default:
      if (rows.first == 0 && rows.stop == geometry.axis(0).extent) {
        axes[2] = geometry.axis(0);
      } else {
        axes[1] = geometry.axis(0);
        lines = rows;
      }
      break;
  }
  return Volume{
      c,      axes[0], axes[1], axes[2], grid_positions(axes[0]), grid_positions(axes[1]), grid_positions(axes[2]),
      planes, lines};
}

// The plans of one call: one per output plane and grid slab reaching it.
template <class Element>
struct VolumeFold {
  Volume volume;
  const Element* patches;
  const Element* window;
  Element* out;
  bool stream;
  LineFoldIsa isa;
  // Every term is added onto what the output holds (its sums' earlier terms), lines no patch
  // reaches are left as they are; otherwise the sums start from +0.0.
  bool onto_out;
  // Elements between the output's channels, planes and lines: dense (planes × lines × width,
  // lines × width, width) but where the sums are added onto a larger array's part.
  u64 channel_stride;
  u64 plane_stride;
  u64 line_stride;

  u64 patch_plane() const noexcept { return volume.y.patch * volume.x.patch; }
  u64 patch_channel_stride() const noexcept { return volume.z.patch * patch_plane(); }
  u64 patch_stride() const noexcept { return volume.channels * patch_channel_stride(); }
  u64 out_plane() const noexcept { return plane_stride; }
  u64 out_channel_stride() const noexcept { return channel_stride; }

  // Output plane z (an image plane inside volume.planes).
  Element* plane_out(u64 z) const noexcept { return out + (z - volume.planes.first) * out_plane(); }

  // Plane kz = z − gz·sz of grid slab gz's patches, onto output plane z.
  LinePlan<Element> plan(u64 z, u64 gz, bool accumulate, LineFinish finish) const noexcept {
    const u64 kz = z - gz * volume.z.stride;
    const FoldGeometry planar(volume.channels, {volume.y, volume.x});
    const LineLayout layout{patch_stride(), patch_channel_stride(), out_channel_stride(), volume.lines.first,
                            onto_out ? line_stride : 0};
    const Element* const slab = patches + gz * (volume.grid_y * volume.grid_x) * patch_stride() + kz * patch_plane();
    return LinePlan<Element>{slab,
                             window == nullptr ? nullptr : window + kz * patch_plane(),
                             plane_out(z),
                             planar,
                             FoldGrid(planar),
                             stream && !accumulate,
                             layout,
                             accumulate,
                             finish};
  }

  // Lines [line_begin, line_end) of output plane z, every channel: the slabs that reach the plane
  // in decreasing order, so that within each element the terms come in decreasing patch number;
  // `finish` is handed to the last of them, which completes the lines.
  void compute(u64 z, u64 line_begin, u64 line_end, LineFinish finish) const {
    QUILT_DEBUG_CHECK(volume.planes.first <= z && z < volume.planes.stop && volume.lines.first <= line_begin &&
                          line_begin < line_end && line_end <= volume.lines.stop,
                      "a block is a non-empty range of lines of a plane the output holds");
    const CoveringRange slabs = covering_range(z, volume.z.patch, volume.z.stride, volume.grid_z);
    if (slabs.empty()) {
      if (onto_out) return;  // no term lands here: the earlier sums stand
      const u64 count = (line_end - line_begin) * volume.x.extent;
      for (u64 ch = 0; ch < volume.channels; ++ch) {
        Element* const first =
            plane_out(z) + ch * out_channel_stride() + (line_begin - volume.lines.first) * volume.x.extent;
        std::fill(first, first + count, Element(+0.0));
      }
      if (finish.function != nullptr) finish.function(finish.context, line_begin, line_end);
      return;
    }
    const LineFinish none{nullptr, nullptr};
    for (u64 gz = slabs.hi;; --gz) {
      fold_lines(plan(z, gz, onto_out || gz != slabs.hi, gz == slabs.lo ? finish : none), isa, line_begin, line_end);
      if (gz == slabs.lo) break;
    }
  }
};

// The call's units: blocks of lines of one plane, about four per thread, as tall as that allows
// (see line_units for why tall).
struct VolumeUnits {
  u64 blocks_per_plane;
  u64 block_lines;
  u64 units;
};

//
// Except where a grid row's lines do not fit in the second-level cache (tall patches): a line is
// complete only once the lowest row reaching it has been added, so in a tall block every line
// would be read back from memory for each further row that reaches it, and once more to be
// divided. Blocks of as many lines as a quarter of that cache holds keep the lines of a block
// there from their first term to their division, for the price of reading each patch in pieces
// of that many lines, which are long runs still.
VolumeUnits volume_units(const Volume& volume, std::size_t threads, std::size_t element_size) noexcept {
  const u64 planes = volume.plane_count();
  const u64 lines = volume.line_count();
  if (planes == 0 || lines == 0 || volume.channels == 0 || volume.x.extent == 0) return VolumeUnits{1, 1, 0};
  const u64 wanted = 4 * static_cast<u64>(threads == 0 ? 1 : threads);
  const u64 blocks_wanted = planes >= wanted ? 1 : std::min(lines, (wanted + planes - 1) / planes);
  u64 block_lines = (lines + blocks_wanted - 1) / blocks_wanted;
  // c·w·element_size cannot wrap: the output it is a line of was checked to fit in 64 bits.
  const u64 line_bytes = volume.channels * volume.x.extent * element_size;
  const u64 cached_lines = std::max<u64>(1, second_level_bytes() / 4 / line_bytes);
  if (volume.y.patch > cached_lines) block_lines = std::min(block_lines, cached_lines);
  const u64 blocks_per_plane = (lines + block_lines - 1) / block_lines;
  return VolumeUnits{blocks_per_plane, block_lines, planes * blocks_per_plane};
}

// The division of complete lines of one output plane by their weights, the finish of the plane's
// last slab.
template <class Element>
struct PlaneDivision {
  const WeightTable<Element>* table;
  const VolumeFold<Element>* fold;
  Element fill;
  Element* weights;  // one line of weights as WeightTable::expand writes them
  u64 z;
  u64 expanded_z_class;  // the classes whose weights `weights` holds
  u64 expanded_y_class;

  static void finish(void* context, u64 line_begin, u64 line_end) noexcept {
    static_cast<PlaneDivision*>(context)->divide(line_begin, line_end);
  }

  void divide(u64 line_begin, u64 line_end) noexcept {
    const Volume& volume = fold->volume;
    const u64 width = volume.x.extent;
    const u64 iz = table->z().class_of(z - volume.planes.first);
    for (u64 y = line_begin; y < line_end; ++y) {
      const u64 iy = table->y().class_of(y - volume.lines.first);
      if (iz != expanded_z_class || iy != expanded_y_class) {
        table->expand(iz, iy, weights);
        expanded_z_class = iz;
        expanded_y_class = iy;
      }
      for (u64 ch = 0; ch < volume.channels; ++ch) {
        table->divide(fold->plane_out(z) + ch * fold->out_channel_stride() + (y - volume.lines.first) * width, weights,
                      fill);
      }
    }
  }
};

// Whether a reconstruction without a window is its fold, bit for bit. With no two patches
// overlapping, an element's weight is the number of patches covering it, 1 or 0. The quotient of a
// sum by 1 is the sum itself for every value (IEEE division by one is exact, and a NaN keeps its
// quiet payload; the sum from +0.0 has quieted it already). Where no patch reaches, the fold leaves
// +0.0 and the reconstruction the fill: the same only when the fill is +0.0 or every element is
// covered. The fold then writes each element once, streamed where the output is large, instead of
// a sum in place read back for its division.
template <class Element>
bool reconstruction_is_fold(const Volume& volume, bool windowed, Element fill) noexcept {
  if (windowed) return false;
  bool covered = true;
  for (const SpatialAxis& axis : {volume.z, volume.y, volume.x}) {
    if (axis.stride < axis.patch) return false;
    covered = covered && axis.stride == axis.patch && axis.extent % axis.patch == 0;
  }
  return covered || (fill == Element(0) && !std::signbit(fill));
}

// The frames of a signal: one line in every channel (an image of one row, or a one-axis fold of
// its whole line) that ends with its last frame, as the overlap-add takes them; nothing for any
// other volume. The line fold gives each line to one thread, where the overlap-add cuts it into
// chunks for the pool.
std::optional<FrameCounts> signal_frames(const Volume& volume) noexcept {
  const bool one_line =
      volume.z.extent == 1 && volume.y.extent == 1 && volume.plane_count() == 1 && volume.line_count() == 1;
  return one_line ? frames_along(volume.channels, volume.x) : std::nullopt;
}

// The division of a signal's chunks by their weights, the finish of each chunk of its overlap-add.
template <class Element>
struct ChunkDivision {
  const WeightTable<Element>* table;
  const Element* weights;  // the line's, as WeightTable::expand writes them
  Element* out;            // [signal][sample]
  u64 length;              // samples of a signal
  Element fill;

  static void finish(void* context, u64 signal, u64 first, u64 stop) noexcept {
    const auto& self = *static_cast<const ChunkDivision*>(context);
    self.table->divide(self.out + signal * self.length, self.weights, self.fill, first, stop);
  }
};

template <class Element>
VolumeFold<Element> volume_fold(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                                std::optional<ConstView<Element>> window, AxisRange rows, bool may_stream) {
  const Volume volume = volume_of(geometry, rows);
  // Without overlap along any axis every element gets at most one term, written once.
  const bool written_once =
      volume.z.stride >= volume.z.patch && volume.y.stride >= volume.y.patch && volume.x.stride >= volume.x.patch;
  return VolumeFold<Element>{volume,
                             patches.data(),
                             window ? window->data() : nullptr,
                             out.data(),
                             may_stream && written_once && streams_output(out.length(), sizeof(Element)),
                             preferred_line_fold_isa(),
                             false,
                             volume.plane_count() * volume.line_count() * volume.x.extent,
                             volume.line_count() * volume.x.extent,
                             volume.x.extent};
}

// The sums of units [begin, end) of a fold without a finish, each unit a block of lines of one
// plane, under the default floating-point environment.
template <class Element>
void fold_units(const VolumeFold<Element>& fold, const VolumeUnits& units, u64 begin, u64 end) {
  const platform::DefaultFloatEnvironment default_environment;
  for (u64 unit = begin; unit < end; ++unit) {
    const u64 z = fold.volume.planes.first + unit / units.blocks_per_plane;
    const u64 line_begin = fold.volume.lines.first + (unit % units.blocks_per_plane) * units.block_lines;
    const u64 line_end = std::min(fold.volume.lines.stop, line_begin + units.block_lines);
    fold.compute(z, line_begin, line_end, LineFinish{nullptr, nullptr});
  }
}

// The fold of half-precision patches. A block of lines is set to +0.0 first and every term is
// then added on, so that each sum starts from +0.0 and takes its terms one at a time as the fold
// of float32 patches does (whose first term is stored as 0 + term). The terms are visited in the
// fold's order, decreasing patch number: the slabs reaching the plane from the last, in each the
// grid rows reaching the block from the bottom up, in each the patches from right to left, a run
// of neighbouring patches at a time. A run's lines inside the block are widened into the thread's
// buffer and folded from there as one grid row of patches whose height is those lines: a canvas
// of the lines they lie on and the columns they span, whose sums are the output's own elements.
struct WidenedFold {
  VolumeFold<float> fold;  // its patches are not read: they are `halves`
  const std::uint16_t* halves;
  HalfFormat format;

  // What one thread widens at a time: the runs' lines stay in the second-level cache between
  // their widening and their fold.
  static constexpr u64 buffer_floats = u64{16} * 1024;

  // The buffer's size for blocks of up to `block_lines` lines: room for at least one patch's
  // lines of every channel.
  u64 buffer_length(u64 block_lines) const noexcept {
    const Volume& volume = fold.volume;
    return std::max(buffer_floats, volume.channels * std::min(volume.y.patch, block_lines) * volume.x.patch);
  }

  // Lines [line_begin, line_end) of output plane z, every channel; `finish` gets them complete.
  // As the line fold does, the work moves up a grid row at a time: a line is set to +0.0 just
  // before its first terms (the lowest grid row reaching it), and handed to `finish` once the
  // last slab's grid rows below it are added, so that what is summed at any time is the lines of
  // one grid row, which stay in the cache.
  void compute(u64 z, u64 line_begin, u64 line_end, LineFinish finish, Buffer<float>& buffer) const {
    const Volume& volume = fold.volume;
    const u64 width = volume.x.extent;
    u64 ready = line_end;     // lines [ready, line_end) are set up
    u64 finished = line_end;  // lines [finished, line_end) have been handed to the finish
    const auto set_up = [&](u64 from) {
      if (from >= ready) return;
      for (u64 ch = 0; ch < volume.channels; ++ch) {
        float* const first = fold.plane_out(z) + ch * fold.out_channel_stride() + (from - volume.lines.first) * width;
        std::fill(first, first + (ready - from) * width, +0.0f);
      }
      ready = from;
    };
    const auto finish_from = [&](u64 from) {
      if (finish.function == nullptr || from >= finished) return;
      finish.function(finish.context, from, finished);
      finished = from;
    };
    const CoveringRange slabs = covering_range(z, volume.z.patch, volume.z.stride, volume.grid_z);
    const u64 py = volume.y.patch;
    const u64 sy = volume.y.stride;
    // ⌈(line_begin + 1 − py) / sy⌉: the lowest grid row reaching the block.
    const u64 above = line_begin + 1 > py ? line_begin + 1 - py : 0;
    const u64 first_row = above / sy + (above % sy != 0 ? 1 : 0);
    const u64 last_row = std::min(volume.grid_y - 1, (line_end - 1) / sy);
    for (u64 gz = slabs.hi; !slabs.empty() && first_row <= last_row; --gz) {
      const u64 kz = z - gz * volume.z.stride;
      for (u64 gy = last_row;; --gy) {
        const u64 top = gy * sy;
        const u64 ky_begin = std::max(top, line_begin) - top;
        const u64 ky_end = std::min(top + py, line_end) - top;
        if (ky_begin < ky_end) {
          set_up(top + ky_begin);
          add_grid_row(z, gz, kz, gy, ky_begin, ky_end, buffer);
        }
        if (gy == first_row) break;
        // No lower grid row reaches (gy − 1)·sy + py or below it.
        if (gz == slabs.lo) finish_from(std::max(ready, std::min(finished, (gy - 1) * sy + py)));
      }
      set_up(line_begin);  // lines above the block's first grid row get no term
      if (gz == slabs.lo) break;
    }
    set_up(line_begin);
    finish_from(line_begin);
  }

  // Lines [ky_begin, ky_end) of plane kz of grid row gy of slab gz, added onto output plane z.
  void add_grid_row(u64 z, u64 gz, u64 kz, u64 gy, u64 ky_begin, u64 ky_end, Buffer<float>& buffer) const {
    const Volume& volume = fold.volume;
    const u64 c = volume.channels;
    const u64 px = volume.x.patch;
    const u64 sx = volume.x.stride;
    const u64 lines = ky_end - ky_begin;
    const u64 run_channel = lines * px;  // one channel of one patch, in the buffer
    const u64 run_patch = c * run_channel;
    const u64 per_run = std::max<u64>(1, buffer.size() / run_patch);
    const u64 first_patch = (gz * volume.grid_y + gy) * volume.grid_x;
    const u64 source_offset = kz * fold.patch_plane() + ky_begin * px;
    const u64 out_line = volume.y.stride * gy + ky_begin - volume.lines.first;
    for (u64 high = volume.grid_x - 1;;) {
      const u64 low = high + 1 > per_run ? high + 1 - per_run : 0;
      const u64 count = high - low + 1;
      // A patch's channels follow each other as its patches do: the lines of every channel of
      // every patch of the run are runs at one step.
      widen_half_runs(halves + (first_patch + low) * fold.patch_stride() + source_offset, fold.patch_channel_stride(),
                      buffer.data(), run_channel, run_channel, count * c, format);
      const FoldGeometry canvas(c, {SpatialAxis{lines, lines, 1}, SpatialAxis{(count - 1) * sx + px, px, sx}});
      const LineLayout layout{run_patch, run_channel, fold.out_channel_stride(), 0, volume.x.extent};
      const LinePlan<float> plan{buffer.data(),
                                 fold.window == nullptr ? nullptr : fold.window + source_offset,
                                 fold.plane_out(z) + out_line * volume.x.extent + low * sx,
                                 canvas,
                                 FoldGrid(canvas),
                                 false,
                                 layout,
                                 true,
                                 LineFinish{nullptr, nullptr}};
      fold_lines(plan, fold.isa, 0, lines);
      if (low == 0) break;
      high = low - 1;
    }
  }
};

// The frames of half-precision signals cut into chunks of their output for the pool's threads, as
// overlap_add_chunks cuts float32 frames: each chunk set to +0.0, then every frame that reaches
// it, the highest first, adds the run of its samples that lands there, widened into the thread's
// buffer of one frame first.
struct WidenedChunks {
  const std::uint16_t* frames;  // [frame][signal][sample]
  HalfFormat format;
  float* out;           // [signal][sample]
  const float* window;  // null for none
  FrameCounts shape;
  OutputChunks chunks;
  AddTerms<float> add;
  ChunkFinish finish;  // a null function: nothing to call

  void compute(u64 s, u64 first, u64 stop, float* buffer) const noexcept {
    float* const chunk_out = out + s * chunks.length + first;
    std::fill(chunk_out, chunk_out + (stop - first), +0.0f);
    // From the first frame that ends after `first` to the last that starts before `stop`.
    const u64 lowest = first >= shape.frame_length ? (first - shape.frame_length) / shape.hop + 1 : 0;
    const u64 highest = std::min(shape.frames - 1, (stop - 1) / shape.hop);
    for (u64 j = highest + 1; j-- > lowest;) {
      const u64 start = j * shape.hop;
      const u64 lo = first > start ? first - start : 0;
      const u64 hi = std::min(shape.frame_length, stop - start);
      if (lo >= hi) continue;
      widen_halves(frames + (j * shape.signals + s) * shape.frame_length + lo, buffer, hi - lo, format);
      add(chunk_out + (start + lo - first), buffer, window != nullptr ? window + lo : nullptr, hi - lo);
    }
    if (finish.function != nullptr) finish.function(finish.context, s, first, stop);
  }
};

void overlap_add_widened(const WidenedChunks& sum, platform::ThreadPool& pool) {
  dispatch_units(pool, sum.shape.signals * sum.chunks.per_signal, [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    Buffer<float> buffer(sum.shape.frame_length);
    for (u64 unit = begin; unit < end; ++unit) {
      const OutputChunks::Chunk piece = sum.chunks[unit];
      sum.compute(piece.signal, piece.first, piece.stop, buffer.data());
    }
  });
}

// The chunks of a signal's fold, when its frames are cut into chunks (as fold_nd's are on this
// pool); nothing otherwise.
std::optional<WidenedChunks> widened_chunks(const WidenedFold& widened, const platform::ThreadPool& pool,
                                            u64 patches_length, u64 out_length, ChunkFinish finish) {
  const std::optional<FrameCounts> frames = signal_frames(widened.fold.volume);
  if (!frames || frames->signals == 0 || !frames_cut_into_chunks(pool.thread_count(), patches_length, out_length)) {
    return std::nullopt;
  }
  return WidenedChunks{widened.halves,
                       widened.format,
                       widened.fold.out,
                       widened.fold.window,
                       *frames,
                       output_chunks<float>(*frames, widened.fold.volume.x.extent),
                       add_terms_of<float>(widened.fold.isa),
                       finish};
}

WidenedFold widened_fold(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                         std::optional<ConstView<float>> window, AxisRange rows) {
  // The float view stands in for the patches' length only: nothing reads through it.
  const ConstView<float> lengths(nullptr, patches.bits.length());
  VolumeFold<float> fold = volume_fold(lengths, out, geometry, window, rows, false);
  return WidenedFold{fold, patches.bits.data(), patches.format};
}

}  // namespace

void fold_nd_widened(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                     std::optional<ConstView<float>> window, AxisRange rows, PoolAccess pool) {
  QUILT_DEBUG_CHECK(fold_nd_admits(geometry, rows, patches.bits.length(), out.length(), length_of(window)),
                    "an N-d fold is computed only for a call that cannot fail");
  platform::ThreadPool& thread_pool = pool();
  const WidenedFold widened = widened_fold(patches, out, geometry, window, rows);
  if (const std::optional<WidenedChunks> chunks =
          widened_chunks(widened, thread_pool, patches.bits.length(), out.length(), ChunkFinish{nullptr, nullptr})) {
    overlap_add_widened(*chunks, thread_pool);
    return;
  }
  const VolumeUnits units = volume_units(widened.fold.volume, thread_pool.thread_count(), sizeof(float));
  auto compute_units = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    Buffer<float> buffer(widened.buffer_length(units.block_lines));
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 z = widened.fold.volume.planes.first + unit / units.blocks_per_plane;
      const u64 line_begin = widened.fold.volume.lines.first + (unit % units.blocks_per_plane) * units.block_lines;
      const u64 line_end = std::min(widened.fold.volume.lines.stop, line_begin + units.block_lines);
      widened.compute(z, line_begin, line_end, LineFinish{nullptr, nullptr}, buffer);
    }
  };
  // Each element is zeroed, then read and written for its terms.
  dispatch_units_unless_small(thread_pool, units.units, patches.bits.length(),
                              out.length() > u64_max / 2 ? u64_max : 2 * out.length(), compute_units);
}

void reconstruct_nd_widened(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                            std::optional<ConstView<float>> window, AxisRange rows, float fill, PoolAccess pool) {
  QUILT_DEBUG_CHECK(fold_nd_admits(geometry, rows, patches.bits.length(), out.length(), length_of(window)),
                    "an N-d reconstruction is computed only for a call that cannot fail");
  if (reconstruction_is_fold(volume_of(geometry, rows), window.has_value(), fill)) {
    fold_nd_widened(patches, out, geometry, window, rows, pool);
    return;
  }
  platform::ThreadPool& thread_pool = pool();
  const WidenedFold widened = widened_fold(patches, out, geometry, window, rows);
  const VolumeFold<float>& fold = widened.fold;
  const VolumeUnits units = volume_units(fold.volume, thread_pool.thread_count(), sizeof(float));
  if (units.units == 0) return;
  const Volume& volume = fold.volume;
  const WeightTable<float> table(
      WeightAxis{volume.z, volume.grid_z, volume.planes}, WeightAxis{volume.y, volume.grid_y, volume.lines},
      WeightAxis{volume.x, volume.grid_x, AxisRange{0, volume.x.extent}}, fold.window, thread_pool);
  if (signal_frames(volume)) {
    // One line's weights serve every chunk of every signal, read by all the pool's threads.
    Buffer<float> weights(table.expanded_length());
    table.expand(table.z().class_of(0), table.y().class_of(0), weights.data());
    ChunkDivision<float> division{&table, weights.data(), out.data(), volume.x.extent, fill};
    if (const std::optional<WidenedChunks> chunks =
            widened_chunks(widened, thread_pool, patches.bits.length(), out.length(),
                           ChunkFinish{&ChunkDivision<float>::finish, &division})) {
      overlap_add_widened(*chunks, thread_pool);
      return;
    }
  }
  auto compute_units = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    Buffer<float> weights(table.expanded_length());
    Buffer<float> buffer(widened.buffer_length(units.block_lines));
    constexpr u64 none = std::numeric_limits<u64>::max();
    PlaneDivision<float> division{&table, &fold, fill, weights.data(), 0, none, none};
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 z = volume.planes.first + unit / units.blocks_per_plane;
      const u64 line_begin = volume.lines.first + (unit % units.blocks_per_plane) * units.block_lines;
      const u64 line_end = std::min(volume.lines.stop, line_begin + units.block_lines);
      division.z = z;
      widened.compute(z, line_begin, line_end, LineFinish{&PlaneDivision<float>::finish, &division}, buffer);
    }
  };
  // Every output element is written three times: +0.0, its sum, then its average.
  dispatch_units_unless_small(thread_pool, units.units, patches.bits.length(),
                              out.length() > u64_max / 3 ? u64_max : 3 * out.length(), compute_units);
}

std::optional<FoldNdLengths> fold_nd_lengths(const FoldGeometry& geometry, AxisRange rows) noexcept {
  const std::size_t axes = geometry.spatial_axes();
  if (axes < 1 || axes > FoldGeometry::max_spatial_axes) return std::nullopt;
  FoldNdLengths lengths{1, 0, geometry.channels(), 1};
  u64 patch = geometry.channels();
  for (std::size_t index = 0; index < axes; ++index) {
    const SpatialAxis& axis = geometry.axis(index);
    if (axis.stride == 0 || axis.patch == 0 || axis.patch > axis.extent) return std::nullopt;
    if (index == 0 && (rows.first > rows.stop || rows.stop > axis.extent)) return std::nullopt;
    const u64 extent = index == 0 ? rows.stop - rows.first : axis.extent;
    if (!product_fits(lengths.grid, grid_positions(axis), lengths.grid) || !product_fits(patch, axis.patch, patch) ||
        !product_fits(lengths.window, axis.patch, lengths.window) || !product_fits(lengths.out, extent, lengths.out)) {
      return std::nullopt;
    }
  }
  if (!product_fits(lengths.grid, patch, lengths.patches)) return std::nullopt;
  return lengths;
}

bool fold_nd_admits(const FoldGeometry& geometry, AxisRange rows, u64 patches_length, u64 out_length,
                    std::optional<u64> window_length) noexcept {
  const std::optional<FoldNdLengths> lengths = fold_nd_lengths(geometry, rows);
  if (!lengths || lengths->patches != patches_length || lengths->out != out_length) return false;
  return !window_length || *window_length == lengths->window;
}

std::optional<OutStrides> out_strides_of(const FoldGeometry& geometry, AxisRange rows,
                                         std::span<const u64> given) noexcept {
  const std::size_t axes = geometry.spatial_axes();
  if (axes < 1 || axes > FoldGeometry::max_spatial_axes || given.size() != axes || rows.first > rows.stop) {
    return std::nullopt;
  }
  const Volume volume = volume_of(geometry, rows);
  // The span of a plane's lines at the line stride given: what a plane of one takes.
  const auto lines_span = [&](u64 line) -> std::optional<u64> {
    u64 offset = 0;
    if (volume.line_count() == 0) return u64{0};
    if (!product_fits(volume.line_count() - 1, line, offset) || offset > u64_max - volume.x.extent) {
      return std::nullopt;
    }
    return offset + volume.x.extent;
  };
  switch (axes) {
    case 1: {  // lines of one element each, or the signal's one line: adjacent either way
      const std::optional<u64> plane = lines_span(volume.x.extent);
      if (!plane) return std::nullopt;
      return OutStrides{given[0], *plane, volume.x.extent};
    }
    case 2: {
      const std::optional<u64> plane = lines_span(given[1]);
      if (!plane) return std::nullopt;
      return OutStrides{given[0], *plane, given[1]};
    }
    default:
      return OutStrides{given[0], given[1], given[2]};
  }
}

std::optional<u64> fold_nd_onto_length(const FoldGeometry& geometry, AxisRange rows,
                                       const OutStrides& strides) noexcept {
  const std::size_t axes = geometry.spatial_axes();
  if (axes < 1 || axes > FoldGeometry::max_spatial_axes || rows.first > rows.stop) return std::nullopt;
  const Volume volume = volume_of(geometry, rows);
  if (volume.channels == 0 || volume.plane_count() == 0 || volume.line_count() == 0 || volume.x.extent == 0) {
    return u64{0};
  }
  // Each stride at least the span of what it steps over, so that no two elements share a place:
  // a line's width, a plane's lines, a channel's planes.
  const struct {
    u64 stride;
    u64 count;
  } levels[3] = {
      {strides.line, volume.line_count()}, {strides.plane, volume.plane_count()}, {strides.channel, volume.channels}};
  u64 span = volume.x.extent;  // of one line, then of one plane, then of the channels' planes
  for (const auto& level : levels) {
    u64 offset = 0;
    if (level.stride < span || !product_fits(level.count - 1, level.stride, offset) || offset > u64_max - span) {
      return std::nullopt;
    }
    span += offset;
  }
  return span;
}

bool fold_nd_onto_admits(const FoldGeometry& geometry, AxisRange rows, u64 patches_length, u64 out_length,
                         std::optional<u64> window_length, const OutStrides& strides) noexcept {
  const std::size_t axes = geometry.spatial_axes();
  if (axes < 1 || axes > FoldGeometry::max_spatial_axes || rows.first > rows.stop) return false;
  // What the fold asks of a dense output of these sizes, and an output as long as the strides
  // make it.
  u64 dense = rows.stop - rows.first;
  for (std::size_t index = 1; index < axes; ++index) {
    if (!product_fits(dense, geometry.axis(index).extent, dense)) return false;
  }
  if (!product_fits(dense, geometry.channels(), dense) ||
      !fold_nd_admits(geometry, rows, patches_length, dense, window_length)) {
    return false;
  }
  const std::optional<u64> length = fold_nd_onto_length(geometry, rows, strides);
  return length && *length == out_length;
}

template <class Element>
void fold_nd_onto(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                  std::optional<ConstView<Element>> window, AxisRange rows, const OutStrides& strides,
                  PoolAccess pool) {
  QUILT_DEBUG_CHECK(fold_nd_onto_admits(geometry, rows, patches.length(), out.length(), length_of(window), strides),
                    "an N-d fold onto an output is computed only for a call that cannot fail");
  platform::ThreadPool& thread_pool = pool();
  // Its lines are read back (their earlier terms), so nothing is streamed past the cache.
  VolumeFold<Element> fold = volume_fold(patches, out, geometry, window, rows, false);
  fold.onto_out = true;
  fold.channel_stride = strides.channel;
  fold.plane_stride = strides.plane;
  fold.line_stride = strides.line;
  const VolumeUnits units = volume_units(fold.volume, thread_pool.thread_count(), sizeof(Element));
  auto compute_units = [&](u64 begin, u64 end) { fold_units(fold, units, begin, end); };
  // Each element is read as well as written.
  dispatch_units_unless_small(thread_pool, units.units, patches.length(),
                              out.length() > u64_max / 2 ? u64_max : 2 * out.length(), compute_units);
}

template <class Element>
void fold_nd(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
             std::optional<ConstView<Element>> window, AxisRange rows, PoolAccess pool) {
  QUILT_DEBUG_CHECK(fold_nd_admits(geometry, rows, patches.length(), out.length(), length_of(window)),
                    "an N-d fold is computed only for a call that cannot fail");
  platform::ThreadPool& thread_pool = pool();
  const VolumeFold<Element> fold = volume_fold(patches, out, geometry, window, rows, true);
  const VolumeUnits units = volume_units(fold.volume, thread_pool.thread_count(), sizeof(Element));
  auto compute_units = [&](u64 begin, u64 end) { fold_units(fold, units, begin, end); };
  dispatch_units_unless_small(thread_pool, units.units, patches.length(), out.length(), compute_units);
}

template <class Element>
void reconstruct_nd(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                    std::optional<ConstView<Element>> window, AxisRange rows, Element fill, PoolAccess pool) {
  QUILT_DEBUG_CHECK(fold_nd_admits(geometry, rows, patches.length(), out.length(), length_of(window)),
                    "an N-d reconstruction is computed only for a call that cannot fail");
  if (reconstruction_is_fold(volume_of(geometry, rows), window.has_value(), fill)) {
    fold_nd(patches, out, geometry, window, rows, pool);
    return;
  }
  platform::ThreadPool& thread_pool = pool();
  // Divided lines are read back at once, so nothing is streamed past the cache.
  const VolumeFold<Element> fold = volume_fold(patches, out, geometry, window, rows, false);
  const VolumeUnits units = volume_units(fold.volume, thread_pool.thread_count(), sizeof(Element));
  if (units.units == 0) return;
  const Volume& volume = fold.volume;
  const WeightTable<Element> table(
      WeightAxis{volume.z, volume.grid_z, volume.planes}, WeightAxis{volume.y, volume.grid_y, volume.lines},
      WeightAxis{volume.x, volume.grid_x, AxisRange{0, volume.x.extent}}, fold.window, thread_pool);
  if (const std::optional<FrameCounts> frames = signal_frames(volume);
      frames && frames_cut_into_chunks(thread_pool.thread_count(), patches.length(), out.length())) {
    // One line's weights serve every chunk of every signal, read by all the pool's threads.
    Buffer<Element> weights(table.expanded_length());
    table.expand(table.z().class_of(0), table.y().class_of(0), weights.data());
    ChunkDivision<Element> division{&table, weights.data(), out.data(), volume.x.extent, fill};
    overlap_add_chunks<Element>(patches, out, *frames, window, thread_pool,
                                ChunkFinish{&ChunkDivision<Element>::finish, &division});
    return;
  }
  auto compute_units = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    Buffer<Element> weights(table.expanded_length());
    constexpr u64 none = std::numeric_limits<u64>::max();
    PlaneDivision<Element> division{&table, &fold, fill, weights.data(), 0, none, none};
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 z = fold.volume.planes.first + unit / units.blocks_per_plane;
      const u64 line_begin = fold.volume.lines.first + (unit % units.blocks_per_plane) * units.block_lines;
      const u64 line_end = std::min(fold.volume.lines.stop, line_begin + units.block_lines);
      division.z = z;
      fold.compute(z, line_begin, line_end, LineFinish{&PlaneDivision<Element>::finish, &division});
    }
  };
  // Every output element is written twice: its sum, then its average.
  dispatch_units_unless_small(thread_pool, units.units, patches.length(),
                              out.length() > u64_max / 2 ? u64_max : 2 * out.length(), compute_units);
}

template void fold_nd<float>(ConstView<float>, MutView<float>, const FoldGeometry&, std::optional<ConstView<float>>,
                             AxisRange, PoolAccess);
template void fold_nd<double>(ConstView<double>, MutView<double>, const FoldGeometry&, std::optional<ConstView<double>>,
                              AxisRange, PoolAccess);
template void fold_nd_onto<float>(ConstView<float>, MutView<float>, const FoldGeometry&,
                                  std::optional<ConstView<float>>, AxisRange, const OutStrides&, PoolAccess);
template void fold_nd_onto<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                                   std::optional<ConstView<double>>, AxisRange, const OutStrides&, PoolAccess);
template void reconstruct_nd<float>(ConstView<float>, MutView<float>, const FoldGeometry&,
                                    std::optional<ConstView<float>>, AxisRange, float, PoolAccess);
template void reconstruct_nd<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                                     std::optional<ConstView<double>>, AxisRange, double, PoolAccess);

}  // namespace quilt::kernel
