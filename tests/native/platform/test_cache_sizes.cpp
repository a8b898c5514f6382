// The cache sizes: the kernel's "size" files, and the sizes read from small fixture trees shaped
// like /sys/devices/system/cpu/cpu0/cache.
#include "platform/cache_sizes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quilt::platform {
namespace {

constexpr std::optional<std::uint64_t> none = std::nullopt;

TEST(ParseCacheSize, DigitsWithAnOptionalBinaryUnit) {
  struct Case {
    const char* content;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"32768K\n", std::uint64_t{32} << 20},
      {"1024K", std::uint64_t{1} << 20},
      {"8M\n", std::uint64_t{8} << 20},
      {"2G", std::uint64_t{2} << 30},
      {"36608K\n", std::uint64_t{36608} << 10},
      {"4096\n", 4096},
      {"", none},
      {"K", none},
      {"32 K", none},
      {"-32K", none},
      {"32KB", none},
      {"17179869184G", none},  // 2^64 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cache_size(c.content), c.expected) << "size: '" << c.content << "'";
  }
}

TEST(DataCacheBytes, ReadsFixtureTrees) {
  struct Case {
    const char* tree;
    unsigned level;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"epyc_kvm", 3, std::uint64_t{32} << 20},  // one cache shared by every processor
      {"epyc_kvm", 2, std::uint64_t{1} << 20},
      {"epyc_kvm", 1, std::uint64_t{32} << 10},
      {"two_levels", 1, std::uint64_t{48} << 10},  // the data cache, not the instruction cache before it
      {"two_levels", 2, std::uint64_t{2} << 20},
      {"two_levels", 3, none},
      {"unreadable_size", 2, none},
      {"no_such_tree", 3, none},
  };
  for (const Case& c : cases) {
    const std::string root = std::string(QUILT_TEST_FIXTURES) + "/cache/" + c.tree;
    EXPECT_EQ(data_cache_bytes(root, c.level), c.expected) << "tree: " << c.tree << ", level " << c.level;
  }
}

}  // namespace
}  // namespace quilt::platform
