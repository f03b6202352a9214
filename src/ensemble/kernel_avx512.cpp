// The kernels compiled for AVX-512 (F and DQ), used when the machine has them.
#include "ensemble/kernels.h"
#include "ensemble/isa.h"

#if MIVRA_X86_MULTIVERSION
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
namespace {
#define MIVRA_VECTOR_DOUBLES 8
#include "ensemble/kernels.inc"
}  // namespace
#pragma GCC pop_options
#endif

namespace mivra_ensemble {

KernelSet avx512_kernels() {
#if MIVRA_X86_MULTIVERSION
  if (cpu_has_avx512()) return {program_kernel, subset_kernel, interaction_kernel, "avx512"};
#endif
  return {nullptr, nullptr, nullptr, "avx512"};
}

}  // namespace mivra_ensemble
