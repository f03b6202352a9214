#include "ensemble/engine_block.h"

#include "common/interrupt.h"

namespace mivra_ensemble {

// Runs job(g, part) for every group g, each part of the pool taking one
// contiguous run of groups: a row's arithmetic is the same whichever part
// runs it, so results do not depend on the thread count. Every part polls
// for an interrupt before each group, counting `steps` (about nanoseconds,
// see mivra::poll_interrupt) for a group's work.
void for_groups(WorkerPool& pool, std::int64_t groups, const std::function<void(std::int64_t, int)>& job,
                std::uint64_t steps) {
  const int parts = pool.size();
  pool.run([&](int part) {
    for (std::int64_t g = groups * part / parts; g < groups * (part + 1) / parts; ++g) {
      mivra::poll_interrupt(steps);
      job(g, part);
    }
  });
}

void run_program(const KernelSet& ks, const ProgramView& view, const unsigned* goes_left, Scratch& s, double* out,
                 double* pairs) {
  double* scratch = s.program.reserve(static_cast<std::size_t>(program_scratch_doubles(view, pairs != nullptr)));
  s.bytes.resize(static_cast<std::size_t>(program_scratch_bytes(view)));
  ks.program(view, goes_left, scratch, s.bytes.data(), kWalkStart | kWalkEnd | (pairs ? kWalkPairs : 0), out, pairs);
}

}  // namespace mivra_ensemble
