// A growable buffer of doubles on a 64-byte boundary, for the kernels'
// eight-lane vectors. The storage comes from std::malloc, over-allocated by
// one boundary's worth and aligned by hand (std::aligned_alloc is missing
// from some toolchains R packages are built with); the pointer malloc gave
// is kept for freeing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace mivra_ensemble {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 64;

  AlignedBuffer() = default;
  ~AlignedBuffer() { std::free(block_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // At least count doubles; the contents are not kept. New storage is
  // zeroed, so that a kernel reading entries it did not write (and then
  // not using them) reads finite numbers.
  double* reserve(std::size_t count) {
    if (count > capacity_) {
      std::free(block_);
      block_ = nullptr;
      data_ = nullptr;
      capacity_ = 0;
      if (count > (std::numeric_limits<std::size_t>::max() - 2 * kAlignment) / sizeof(double)) {
        throw std::bad_alloc();
      }
      const std::size_t bytes = ((count * sizeof(double) + kAlignment - 1) / kAlignment) * kAlignment;
      block_ = std::malloc(bytes + kAlignment);
      if (!block_) throw std::bad_alloc();
      const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block_);
      const std::size_t skip = (kAlignment - address % kAlignment) % kAlignment;
      data_ = reinterpret_cast<double*>(static_cast<unsigned char*>(block_) + skip);
      std::memset(data_, 0, bytes);
      capacity_ = count;
    }
    return data_;
  }

 private:
  void* block_ = nullptr;  // as std::malloc gave it, for std::free
  double* data_ = nullptr;  // the aligned start within it
  std::size_t capacity_ = 0;
};

}  // namespace mivra_ensemble
