// Bitset over slots: bit i in word i/64 at bit i%64. Bits at or beyond bit_length are kept
// clear, so growing never exposes stale bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/checked.h"
#include "base/error.h"
#include "platform/memory.h"

namespace nembra {

class bitset {
 public:
  bitset() = default;
  bitset(const bitset&) = delete;
  bitset& operator=(const bitset&) = delete;
  bitset(bitset&& other) noexcept
      : bit_length_(std::exchange(other.bit_length_, 0)),
        words_(std::exchange(other.words_, nullptr)) {}
  bitset& operator=(bitset&& other) noexcept {
    if (this != &other) {
      release();
      bit_length_ = std::exchange(other.bit_length_, 0);
      words_ = std::exchange(other.words_, nullptr);
    }
    return *this;
  }
  ~bitset() { release(); }

  static std::uint64_t words_for(std::uint64_t bits) { return bits / 64 + (bits % 64 != 0); }

  // Makes the bitset `bits` long; new bits are clear. Resizing to 0 frees the words. On
  // failure the bitset is unchanged.
  error resize(std::uint64_t bits) {
    const std::uint64_t old_words = word_count();
    const std::uint64_t new_words = words_for(bits);
    if (new_words == 0) {
      release();
      return error::none;
    }
    if (new_words != old_words) {
      std::uint64_t bytes;
      if (!checked_multiply(new_words, 8, bytes) || bytes > SIZE_MAX) return error::out_of_memory;
      void* grown = platform::reallocate(words_, static_cast<std::size_t>(bytes));
      if (grown == nullptr) return error::out_of_memory;
      words_ = static_cast<std::uint64_t*>(grown);
      if (new_words > old_words) {
        std::memset(words_ + old_words, 0, (new_words - old_words) * 8);
      }
    }
    bit_length_ = bits;
    if (bits % 64 != 0) words_[new_words - 1] &= (std::uint64_t{1} << (bits % 64)) - 1;
    return error::none;
  }

  void release() {
    platform::release(words_);
    words_ = nullptr;
    bit_length_ = 0;
  }

  // Zeroes every word.
  void clear_all() {
    if (words_ != nullptr) std::memset(words_, 0, word_count() * 8);
  }

  // A bit at or beyond bit_length reads as clear.
  bool contains(std::uint64_t i) const {
    return i < bit_length_ && ((words_[i / 64] >> (i % 64)) & 1) != 0;
  }
  // Unchecked forms for the search loops (checked in the sanitizer builds); i must be below
  // bit_length.
  bool test(std::uint64_t i) const {
    NEMBRA_CHECK(i < bit_length_);
    return ((words_[i / 64] >> (i % 64)) & 1) != 0;
  }
  void set(std::uint64_t i) {
    NEMBRA_CHECK(i < bit_length_);
    words_[i / 64] |= std::uint64_t{1} << (i % 64);
  }

  std::uint64_t bit_length() const { return bit_length_; }
  std::uint64_t word_count() const { return words_for(bit_length_); }
  const std::uint64_t* words() const { return words_; }

 private:
  std::uint64_t bit_length_ = 0;
  std::uint64_t* words_ = nullptr;
};

}  // namespace nembra
