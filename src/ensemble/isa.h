// Run-time choice of instruction sets. The package is compiled for the
// baseline of its platform; on x86-64 with GCC the kernels are also compiled
// for AVX2 and AVX-512 (through target pragmas, not build flags) and picked
// when the processor reports them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define MIVRA_X86_MULTIVERSION 1
#else
#define MIVRA_X86_MULTIVERSION 0
#endif

namespace mivra_ensemble {

#if MIVRA_X86_MULTIVERSION
inline bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
inline bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}
#endif

}  // namespace mivra_ensemble
