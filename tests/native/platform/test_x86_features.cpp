// The wide instruction sets the kernel may choose, read with cpuid and xgetbv, must agree with
// GCC's runtime (libgcc's __builtin_cpu_supports asks the processor and XCR0 the same way). Zig's
// clang answers "none" on Linux and Windows alike, which is why the kernel asks for itself; there
// the line fold's tests of each variant run on this answer.
#include "platform/x86_features.hpp"

#include <gtest/gtest.h>

namespace quilt::platform {
namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
TEST(X86Features, AgreeWithTheCompilersRuntime) {
  __builtin_cpu_init();
  const X86Features found = read_x86_features();
  const bool avx2 = __builtin_cpu_supports("avx2");
  EXPECT_EQ(found.avx2, avx2);
  EXPECT_EQ(found.avx512, avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                              __builtin_cpu_supports("avx512bw"));
}
#endif

}  // namespace
}  // namespace quilt::platform
