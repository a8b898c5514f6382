// The wide instruction sets the kernel may choose, read with cpuid and xgetbv, must agree with the
// compiler's own runtime where that one is known to ask the same questions (glibc systems); on
// the others, the line fold's tests of each variant are what runs on the answer.
#include "platform/x86_features.hpp"

#include <gtest/gtest.h>

namespace quilt::platform {
namespace {

#if defined(__x86_64__) && defined(__GLIBC__)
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
