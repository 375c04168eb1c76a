// Shared pieces of the fuzz targets: a reader that carves typed values out of
// the fuzzer's bytes, and a check that aborts loudly, so that the fuzzer (or the
// replay of saved inputs) reports the input that broke a property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define QZ_FUZZ_CHECK(cond)                                                             \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace qzfuzz {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  std::uint8_t Byte() { return n_ == 0 ? 0 : (--n_, *p_++); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() {
    return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16;
  }

  // A value from lo to hi, both included.
  long Range(long lo, long hi) {
    const auto span = static_cast<unsigned long>(hi - lo) + 1;
    return lo + static_cast<long>(U32() % span);
  }

  std::vector<std::uint8_t> Bytes(std::size_t count) {
    if (count > n_) count = n_;
    std::vector<std::uint8_t> out;
    out.reserve(count + 1);  // data() is never null, even when empty
    out.assign(p_, p_ + count);
    p_ += count;
    n_ -= count;
    return out;
  }
  std::vector<std::uint8_t> Rest() { return Bytes(n_); }
  std::size_t left() const { return n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A buffer of `size` bytes followed by guard bytes that nothing may write.
class Guarded {
 public:
  static constexpr std::size_t kGuard = 32;
  static constexpr std::uint8_t kFill = 0xA5;
  explicit Guarded(std::size_t size) : size_(size), bytes_(size + kGuard, kFill) {}
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return size_; }
  bool GuardIntact() const {
    for (std::size_t i = size_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }
  bool Untouched() const {
    for (std::uint8_t b : bytes_) {
      if (b != kFill) return false;
    }
    return true;
  }

 private:
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qzfuzz
