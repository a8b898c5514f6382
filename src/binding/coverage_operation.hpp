// The typed _coverage operation: the arguments of a call, already native values, checked and
// handed to the compute core with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/pending_error.hpp"
#include "binding/spatial_sizes.hpp"

namespace quilt::binding {

// Checks, in this order: that image, patch and stride have the same number of axes; the map's
// length n1·..·nn and the window's p1·..·pn for 64-bit overflow; `dtype` ("f32" or "f64");
// strides of at least 1 and patches of at least 1 inside the image. An error is a ValueError,
// returned before any of the caller's memory is touched. Then overwrites the map at `out_ptr` with
// the summed weights of the window at `window_ptr` (when present and not 0; patch counts
// otherwise), in the fold's summation order. Called with the interpreter lock held; returns with
// it held, also when an internal failure of the compute core unwinds through it.
//
// The caller guarantees each buffer has its length in elements of the chosen type, aligned, the
// map overlapping no window, and nothing else touching them until the call returns.
Status coverage(std::uint64_t out_ptr, const SpatialSizes& image, const SpatialSizes& patch,
                const SpatialSizes& stride, std::optional<std::uint64_t> window_ptr, std::string_view dtype);

}  // namespace quilt::binding
