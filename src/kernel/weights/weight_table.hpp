// The summed window weights of a reconstruction: the sum of the window values landing on each
// pixel, in the fold's order, from a table over the per-axis classes of covering offsets
// (covering_classes.hpp) instead of a pass per window element.
#pragma once

#include <vector>

#include "kernel/support/geometry.hpp"
#include "kernel/weights/covering_classes.hpp"
#include "platform/allocation.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// One axis of a volume (z, y or x; an axis of extent, patch and stride 1 where a fold has fewer),
// its grid positions, and the coordinates whose weights are asked for.
struct WeightAxis {
  SpatialAxis axis;
  u64 positions;
  AxisRange coordinates;
};

// The weights of every combination of a z, a y and an x class, [z][y][x], computed on the pool
// when there are many. The window is [pz][py][px], or null for none: then each weight is the
// patch count, as a sum of ones would give it.
template <class Element>
class WeightTable {
 public:
  WeightTable(const WeightAxis& z, const WeightAxis& y, const WeightAxis& x, const Element* window,
              platform::ThreadPool& pool);

  const AxisClasses& z() const noexcept { return z_; }
  const AxisClasses& y() const noexcept { return y_; }
  const AxisClasses& x() const noexcept { return x_; }

  // The weights of a line whose coordinates have z class iz and y class iy, into `weights`
  // (expanded_length() elements): those of every x coordinate of the x axis's range but the
  // unexpanded ones, whose weights repeat the chunk before them; the coordinates after those
  // follow the ones before them.
  void expand(u64 iz, u64 iy, Element* weights) const noexcept;
  u64 expanded_length() const noexcept { return x_.coordinates() - unexpanded_.size(); }

  // A line divided by the weights `expand` wrote (a zero weight gives `fill`): the unexpanded
  // coordinates by the chunk of weights before them, a chunk at a time.
  void divide(Element* line, const Element* weights, Element fill) const noexcept;
  // The same for coordinates [first, stop) of the line alone (`line` is still its coordinate 0),
  // first ≤ stop ≤ the x axis's coordinates: every element divided as in the whole line's
  // division.
  void divide(Element* line, const Element* weights, Element fill, u64 first, u64 stop) const noexcept;

  // The x coordinates whose weights expand leaves out: from one chunk into the classes'
  // repeating middle to its end (empty when the middle is no longer than a chunk). A chunk is a
  // whole number of strides, about a thousand elements, so its weights stay in L1 while a long
  // line is divided by them; the weights of a long signal are not written out whole.
  IndexRange unexpanded() const noexcept { return unexpanded_; }

 private:
  // A run of x coordinates: looked up one by one, or each of the class of the coordinate one
  // stride before (the weights repeat there with the stride's period).
  struct XRun {
    u64 begin;
    u64 end;
    bool repeats;
  };
  template <class T>
  using Buffer = std::vector<T, platform::Allocator<T>>;

  static IndexRange unexpanded_range(const AxisClasses& classes, u64 stride) noexcept;
  static Buffer<XRun> repeating_runs(const AxisClasses& classes, u64 stride, IndexRange unexpanded);
  void fill_row(const Element* window, u64 row) noexcept;

  SpatialAxis axes_[3];  // z, y, x
  AxisClasses z_;
  AxisClasses y_;
  AxisClasses x_;
  Buffer<Element> entries_;
  IndexRange unexpanded_;
  Buffer<XRun> x_runs_;  // cover the x coordinates but unexpanded_
  // The looked-up runs as pieces of consecutive coordinates whose classes are consecutive too
  // (the borders' classes are numbered in order), each one copy of the table's row.
  struct LookedUp {
    u64 target;  // the first coordinate's place in the expanded weights
    u64 first_class;
    u64 count;
  };
  Buffer<LookedUp> looked_up_;
};

extern template class WeightTable<float>;
extern template class WeightTable<double>;

}  // namespace quilt::kernel
