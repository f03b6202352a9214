// A growable buffer of doubles on a 64-byte boundary, for the kernels'
// eight-lane vectors.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mivra_ensemble {

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer() { std::free(data_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // At least count doubles; the contents are not kept. New storage is
  // zeroed, so that a kernel reading entries it did not write (and then
  // not using them) reads finite numbers.
  double* reserve(std::size_t count) {
    if (count > capacity_) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      const std::size_t bytes = ((count * sizeof(double) + 63) / 64) * 64;
      data_ = static_cast<double*>(std::aligned_alloc(64, bytes));
      if (!data_) throw std::bad_alloc();
      std::memset(data_, 0, bytes);
      capacity_ = count;
    }
    return data_;
  }

 private:
  double* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace mivra_ensemble
