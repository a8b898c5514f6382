// Views over memory the caller owns: a start address and a length in elements. Reads and writes
// through at()/store() are checked against the length; an index outside the view is the internal
// failure "index out of bounds: the len is <len> but the index is <index>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/failure.hpp"

namespace quilt::kernel {

using u64 = std::uint64_t;

// Raises "index out of bounds: the len is <len> but the index is <index>". The index is the
// mathematically exact one, which can exceed 64 bits when the arithmetic forming it would wrap.
[[noreturn]] void raise_index_out_of_bounds(u64 len, unsigned __int128 index,
                                            std::source_location where = std::source_location::current());

template <class Element>
class ConstView {
 public:
  constexpr ConstView() noexcept = default;
  constexpr ConstView(const Element* data, u64 length) noexcept : data_(data), length_(length) {}

  constexpr const Element* data() const noexcept { return data_; }
  constexpr u64 length() const noexcept { return length_; }

  Element at(u64 index, std::source_location where = std::source_location::current()) const {
    if (index >= length_) raise_index_out_of_bounds(length_, index, where);
    return data_[index];
  }

 private:
  const Element* data_ = nullptr;
  u64 length_ = 0;
};

template <class Element>
class MutView {
 public:
  constexpr MutView() noexcept = default;
  constexpr MutView(Element* data, u64 length) noexcept : data_(data), length_(length) {}

  constexpr Element* data() const noexcept { return data_; }
  constexpr u64 length() const noexcept { return length_; }

  // Elements [offset, offset + count) of this view; the caller keeps the range inside it.
  constexpr MutView subview(u64 offset, u64 count) const noexcept { return MutView(data_ + offset, count); }

  void store(u64 index, Element value, std::source_location where = std::source_location::current()) const {
    if (index >= length_) raise_index_out_of_bounds(length_, index, where);
    data_[index] = value;
  }

 private:
  Element* data_ = nullptr;
  u64 length_ = 0;
};

// The length of a view that may be absent (a window, say), as the admissions take it: nothing for
// no view.
template <class Element>
constexpr std::optional<u64> length_of(const std::optional<ConstView<Element>>& view) noexcept {
  return view ? std::optional<u64>(view->length()) : std::nullopt;
}

}  // namespace quilt::kernel
