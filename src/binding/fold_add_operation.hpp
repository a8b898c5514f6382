// The typed fold_add operation: the arguments of a call, already native values, checked and
// handed to the compute core with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/pending_error.hpp"

namespace quilt::binding {

using u64 = std::uint64_t;

// Checks, in this order: the patches length l·c·ph·pw, the output length c·h·w and the window
// length ph·pw for 64-bit overflow, then `dtype` ("f32" or "f64", byte for byte). An error is a
// ValueError, returned before any of the caller's memory is touched. Then folds the patches at
// `patches_ptr` onto the image at `out_ptr`, weighted by the window at `kernel_ptr` when that is
// present and not 0. Called with the interpreter lock held; returns with it held, also when an
// internal failure of the compute core unwinds through it.
//
// The caller guarantees what cannot be checked here: each non-empty buffer exists with that many
// elements of the chosen type, aligned to the element size; the output overlaps neither input;
// nothing else writes the inputs or touches the output until the call returns.
Status fold_add(u64 patches_ptr, u64 out_ptr, u64 l, u64 c, u64 ph, u64 pw, u64 h, u64 w, u64 sh, u64 sw,
                std::optional<u64> kernel_ptr, std::string_view dtype);

}  // namespace quilt::binding
