// Which of the wide x86-64 instruction sets the kernel may use: the processor must have them
// (cpuid) and the operating system must save their registers on a context switch (xgetbv). Asked
// directly rather than through __builtin_cpu_supports, whose runtime support differs between
// compilers and systems (a clang for Windows may answer "no" to everything).
#pragma once

namespace quilt::platform {

struct X86Features {
  bool avx2 = false;
  bool avx512 = false;  // AVX-512 F, VL and BW together, which the kernel's variant needs
};

// This processor's and system's answer, read at every call (callers keep it); all false off x86-64.
X86Features read_x86_features() noexcept;

}  // namespace quilt::platform
