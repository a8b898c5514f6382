/*
 * Looks a cache up by walking cpu0's numbered index directories, matching level and then type
 * before the size text is read and scaled by its suffix. Parsing and lookup pass failure on as
 * nullopt; system_cache_bytes turns it into a number by trying the next source.
 */
#include "platform/cache_sizes.hpp"

#include "platform/allocation.hpp"
#include "platform/parse_decimal.hpp"
#include "platform/system_file.hpp"

namespace quilt::platform {
namespace {

// The kernel numbers a processor's caches index0, index1, … without gaps; no processor has
// nearly this many.
constexpr unsigned max_cache_indices = 32;

Text index_file(std::string_view root, unsigned index, std::string_view name) {
  Text path(root);
  path += "/sys/devices/system/cpu/cpu0/cache/index";
  append_decimal(path, index);
  path += '/';
  path += name;
  return path;
}

}  // namespace

std::optional<std::uint64_t> parse_cache_size(std::string_view content) noexcept {
  content = trim_blanks(content);
  std::uint64_t unit = 1;
  if (!content.empty()) {
    switch (content.back()) {
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) content.remove_suffix(1);
  }
  const auto count = parse_decimal(content);
  std::uint64_t bytes = 0;
  // A count that fits can still overflow once scaled: 2^54 with K is 2^64, one past the largest
  // value.
  if (!count || __builtin_mul_overflow(*count, unit, &bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> data_cache_bytes(std::string_view root, unsigned level) {
  for (unsigned index = 0; index < max_cache_indices; ++index) {
    const auto level_text = read_system_file(index_file(root, index, "level"));
    if (!level_text) return std::nullopt;  // past the last cache listed
    const auto listed_level = parse_decimal(trim_blanks(*level_text));
    // An unparsable level skips just this index, whereas an unreadable one above ends the search.
    if (!listed_level || *listed_level != level) continue;
    const auto type = read_system_file(index_file(root, index, "type"));
    // Level 1 commonly has separate data and instruction caches, so matching the level is not
    // enough.
    if (!type || trim_blanks(*type) == "Instruction") continue;
    const auto size = read_system_file(index_file(root, index, "size"));
    if (!size) return std::nullopt;
    return parse_cache_size(*size);
  }
  return std::nullopt;
}

std::uint64_t system_cache_bytes(unsigned level, std::uint64_t otherwise) {
  const auto listed = data_cache_bytes("", level);
  // A listed size of zero counts as no answer, so the reported figure is tried next.
  if (listed && *listed > 0) return *listed;
  const std::uint64_t reported = reported_cache_bytes(level);
  return reported > 0 ? reported : otherwise;
}

}  // namespace quilt::platform
