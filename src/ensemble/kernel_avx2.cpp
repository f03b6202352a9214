// The kernels compiled for AVX2 with FMA, used when the machine has them.
#include "ensemble/kernels.h"
#include "ensemble/isa.h"

#if MIVRA_X86_MULTIVERSION
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace {
#define MIVRA_VECTOR_DOUBLES 4
#include "ensemble/kernels.inc"
}  // namespace
#pragma GCC pop_options
#endif

namespace mivra_ensemble {

KernelSet avx2_kernels() {
#if MIVRA_X86_MULTIVERSION
  if (cpu_has_avx2()) return {program_kernel, subset_kernel, interaction_kernel, "avx2"};
#endif
  return {nullptr, nullptr, nullptr, "avx2"};
}

}  // namespace mivra_ensemble
