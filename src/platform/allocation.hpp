// Memory for the module's own bookkeeping: messages, pool structures.
//
// Every allocation made by quilt's native code goes through allocate_or_abort. Running out of
// native memory is not an error a caller can handle: the process writes one line naming the size
// that could not be had and aborts, the same way everywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quilt::platform {

// Writes "memory allocation of <bytes> bytes failed" and a newline to file descriptor 2, then
// aborts the process. Allocates nothing itself.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

// Returns `bytes` of storage aligned to `alignment` (a power of two), or ends the process through
// allocation_failed. Zero bytes gives a unique non-null pointer, as operator new does.
void* allocate_or_abort(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t)) noexcept;
void deallocate(void* storage) noexcept;

// A standard allocator over allocate_or_abort: containers of the module never throw bad_alloc.
template <class T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) allocation_failed(static_cast<std::size_t>(-1));
    return static_cast<T*>(allocate_or_abort(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* storage, std::size_t) noexcept { platform::deallocate(storage); }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// Owned text: the message type of internal failures and of everything formatted at run time.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Decimal rendering of an unsigned integer (up to 128 bits), appended to `text`.
void append_decimal(Text& text, unsigned __int128 value);

template <class T>
struct OwnedDelete {
  void operator()(T* object) const noexcept {
    object->~T();
    platform::deallocate(object);
  }
};

// A uniquely owned heap object whose storage comes from allocate_or_abort.
template <class T>
using Owned = std::unique_ptr<T, OwnedDelete<T>>;

template <class T, class... Args>
Owned<T> make_owned(Args&&... args) {
  void* storage = allocate_or_abort(sizeof(T), alignof(T));
  try {
    return Owned<T>(::new (storage) T(std::forward<Args>(args)...));
  } catch (...) {
    platform::deallocate(storage);
    throw;
  }
}

}  // namespace quilt::platform
