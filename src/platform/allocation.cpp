#include "platform/allocation.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/aligned_memory.hpp"
#include "platform/standard_error.hpp"

namespace quilt::platform {
namespace {

// Enough digits for any unsigned 128-bit value (2^128 - 1 has 39).
constexpr std::size_t max_decimal_digits = 40;

// Writes the decimal digits of `value` backwards, ending just before `end`, and returns where
// they start. Works on a caller's buffer so that the out-of-memory path needs no heap.
char* render_decimal(char* end, unsigned __int128 value) noexcept {
  char* cursor = end;
  do {
    *--cursor = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return cursor;
}

}  // namespace

void allocation_failed(std::size_t bytes) noexcept {
  static constexpr char prefix[] = "memory allocation of ";
  static constexpr char suffix[] = " bytes failed\n";
  // The whole line is assembled on the stack and written at once, so that it neither needs the
  // memory that just ran out nor interleaves with a report written by another thread.
  char line[sizeof prefix + max_decimal_digits + sizeof suffix];
  char digits[max_decimal_digits];
  char* const digits_end = digits + sizeof digits;
  const char* const digits_start = render_decimal(digits_end, bytes);
  const auto digit_count = static_cast<std::size_t>(digits_end - digits_start);

  std::size_t length = 0;
  std::memcpy(line + length, prefix, sizeof prefix - 1);
  length += sizeof prefix - 1;
  std::memcpy(line + length, digits_start, digit_count);
  length += digit_count;
  std::memcpy(line + length, suffix, sizeof suffix - 1);
  length += sizeof suffix - 1;

  write_to_stderr(std::string_view(line, length));
  std::abort();
}

void* allocate_or_abort(std::size_t bytes, std::size_t alignment) noexcept {
  // A zero-byte request still gets storage of its own, so that distinct requests give distinct
  // pointers (the guarantee operator new makes and containers rely on).
  const std::size_t granted = bytes == 0 ? 1 : bytes;
  void* storage = allocate_aligned(granted, alignment);
  if (storage == nullptr) allocation_failed(bytes);
  return storage;
}

void deallocate(void* storage) noexcept { free_aligned(storage); }

void append_decimal(Text& text, unsigned __int128 value) {
  char digits[max_decimal_digits];
  char* const digits_end = digits + sizeof digits;
  const char* const digits_start = render_decimal(digits_end, value);
  text.append(digits_start, static_cast<std::size_t>(digits_end - digits_start));
}

}  // namespace quilt::platform
