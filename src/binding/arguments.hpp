// How the module's functions take their arguments from the interpreter: binding the positional
// and keyword arguments of a call to named parameters, and converting each to a native value.
// Every entry binds through BoundArguments, so that every entry reports a bad call in the same
// words: the interpreter's for a call that does not fit the parameters, and "argument '<name>':
// <what the conversion said>" for an argument of the wrong type.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"
#include "kernel/support/geometry.hpp"

namespace quilt::binding {

// Whether a bool passes for an int. The public fold_add takes one, as it always has (True for a
// unit stride); the private entries refuse one, a flag given where a size belongs being a
// caller's slip.
enum class Booleans { rejected, accepted };

// How a function's parameters are bound: every one positional-or-keyword, the last `optional` of
// them None when not given, with no extra positional or keyword arguments accepted.
struct ParameterList {
  std::string_view function_name;
  std::span<const std::string_view> names;  // slot i belongs to names[i]
  std::size_t optional = 0;
  Booleans booleans = Booleans::rejected;
};

// The most parameters any of the module's functions has.
inline constexpr std::size_t max_parameter_count = 12;

// Fills `slots` (one per parameter, all empty) with strong references from the positional
// arguments, then the keywords in the dictionary's order. The first problem found is the error:
// surplus positionals, then a keyword problem, then whatever required is still missing. The
// references are held for the whole call: the argument tuple and keyword dictionary alone do not
// keep the objects alive, since a C caller may hand over a dictionary of its own, which an
// argument's __index__ can empty while later arguments are still to be converted.
Status bind_arguments(const ParameterList& parameters, PyObject* args, PyObject* kwargs, std::span<PyRef> slots);

// 1 to 3 sizes, outermost axis first (an image's extents, a patch's sizes, the strides), or the
// few integers of a small tuple argument (a pair (first, stop), a triple of steps).
struct SpatialSizes {
  std::uint64_t values[kernel::FoldGeometry::max_spatial_axes] = {};
  std::size_t count = 0;

  std::span<const std::uint64_t> axes() const noexcept { return {values, count}; }
};

// The arguments of one call, bound to its function's parameters and held for the whole call.
// Each conversion names its parameter in the TypeError of an argument of the wrong type; the
// interpreter's OverflowError for an int out of range and a ValueError for a tuple of the wrong
// length pass as they are. Entries convert strictly in parameter order, so the first bad
// argument is the one reported.
class BoundArguments {
 public:
  explicit BoundArguments(const ParameterList& parameters) noexcept : parameters_(parameters) {}
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;

  Status bind(PyObject* args, PyObject* kwargs);

  // An int (a bool only where the function accepts one) or an object with __index__, in 0 …
  // 2^64 − 1.
  Result<std::uint64_t> unsigned_integer(std::size_t slot) const;
  // Slots first, first + 1, … one unsigned_integer each, into `values`, in order.
  Status unsigned_integers(std::size_t first, std::span<std::uint64_t> values) const;
  // None (or an optional parameter not given) as nothing, anything else as unsigned_integer.
  Result<std::optional<std::uint64_t>> unsigned_or_none(std::size_t slot) const;
  // A tuple (or subclass) of 1 to 3 unsigned integers; a ValueError "<name>: expected 1 to 3
  // axes, got n" for another number of items.
  Result<SpatialSizes> spatial_sizes(std::size_t slot) const;
  // Slots first, first + 1, … one spatial_sizes each, into `values`, in order: the image, patch
  // and stride of a geometry.
  Status spatial_sizes(std::size_t first, std::span<SpatialSizes> values) const;
  // A tuple of exactly `count` (at most 3) unsigned integers; the ValueError `wrong_count` (a
  // literal) for another number of items.
  Result<SpatialSizes> sizes_tuple(std::size_t slot, std::size_t count, std::string_view wrong_count) const;
  // A str (or subclass) as UTF-8 text borrowed from the object's cached UTF-8 form, which the
  // held argument keeps alive for the call.
  Result<std::string_view> text(std::size_t slot) const;
  // A real number (a float, or anything with __float__ or __index__) as a double.
  Result<double> real(std::size_t slot) const;

  // Whether the argument is None, or an optional parameter not given.
  bool is_none(std::size_t slot) const noexcept;
  PyObject* object(std::size_t slot) const noexcept { return slots_[slot].get(); }

 private:
  std::string_view name(std::size_t slot) const noexcept { return parameters_.names[slot]; }
  Result<SpatialSizes> sizes_items(std::size_t slot) const;

  const ParameterList& parameters_;
  std::array<PyRef, max_parameter_count> slots_{};
};

// The qualified name of `object`'s type, for a message; a fixed text when it cannot be had.
Text type_name_of(PyObject* object);

// A conversion's TypeError (exactly that type) is raised again naming the parameter; it keeps the
// original's cause but not the original itself. Anything else passes unchanged.
PendingError wrap_argument_error(std::string_view name, PendingError error);

}  // namespace quilt::binding
