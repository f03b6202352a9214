// The kernels for any machine: the compiler's baseline instruction set.
#include "ensemble/kernels.h"

namespace {
#define MIVRA_VECTOR_DOUBLES 2
#include "ensemble/kernels.inc"
}  // namespace

namespace mivra_ensemble {

KernelSet generic_kernels() { return {program_kernel, subset_kernel, interaction_kernel, "generic"}; }

}  // namespace mivra_ensemble
