// Growable list and fixed slice: the index's own containers. They never throw; growth reports
// error::out_of_memory, and capacities follow one rule because nembra_index_memory_bytes
// shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/checked.h"
#include "base/error.h"
#include "platform/memory.h"

namespace nembra {

// A type whose objects may be moved to another address by copying their bytes (they hold no
// pointer into themselves), so that a list of them can grow by reallocation. Plain values are;
// a type that owns memory opts in by specialising this.
template <class T>
inline constexpr bool bytewise_relocatable = std::is_trivially_copyable_v<T>;

// The size of a cache line: the alignment of lists whose elements are read at random, so that
// an element whose size is a multiple of it spans no more lines than it must.
inline constexpr std::size_t cache_line = 64;

// Pointer, length, capacity. Elements are plain values copied bytewise, or relocatable owners
// (such as graph layers) that the list constructs in place and destroys when it lets them go.
// The first element lies at a multiple of `alignment` bytes; an alignment above the
// allocator's own costs that many bytes beside the block, which the capacity does not count.
template <class T, std::size_t alignment = alignof(T)>
class growable_list {
  static_assert(bytewise_relocatable<T>, "list elements must be relocatable bytewise");
  static_assert(alignment % alignof(T) == 0 && (alignment & (alignment - 1)) == 0);
  static constexpr bool plain = std::is_trivially_copyable_v<T>;
  // Beyond this the allocator's blocks are not known to be aligned enough.
  static constexpr bool over_aligned = alignment > alignof(std::max_align_t);

 public:
  // What a list grows by beyond 1.5 times what it must hold: max(1, 128 / element size), so +1
  // for records, graph layers and nodes, +32 for f32, +128 for bytes, and for routing codes +2
  // at 384 and 512 bits (48 and 64 bytes), +1 at the other widths.
  static constexpr std::uint64_t growth_slack = 128 / sizeof(T) > 1 ? 128 / sizeof(T) : 1;

  growable_list() = default;
  growable_list(const growable_list&) = delete;
  growable_list& operator=(const growable_list&) = delete;
  growable_list(growable_list&& other) noexcept { take(other); }
  growable_list& operator=(growable_list&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~growable_list() { release(); }

  // Makes room for `needed` elements. A list whose capacity is short grows to
  // needed + needed/2 + growth_slack (saturating); a list with room is not touched.
  error grow_to_hold(std::uint64_t needed) {
    if (needed <= capacity_) return error::none;
    return set_capacity(saturating_add(saturating_add(needed, needed / 2), growth_slack));
  }

  // Makes the capacity exactly `count` when it is smaller (the loader's reservation).
  error reserve_exact(std::uint64_t count) {
    if (count <= capacity_) return error::none;
    return set_capacity(count);
  }

  // Lowers the capacity to the length, for a buffer handed over at its exact size (an empty
  // list releases its memory). On failure the list is unchanged.
  error shrink_to_length() {
    if (capacity_ == length_) return error::none;
    if (length_ == 0) {
      release();
      return error::none;
    }
    return set_capacity(length_);
  }

  error push_back(const T& value)
    requires plain
  {
    if (error e = grow_to_hold(length_ + 1); e != error::none) return e;
    data_[length_++] = value;
    return error::none;
  }

  // Appends one default-constructed element.
  error emplace_back() {
    if (error e = grow_to_hold(length_ + 1); e != error::none) return e;
    new (data_ + length_) T();
    ++length_;
    return error::none;
  }

  error append(const T* values, std::uint64_t count)
    requires plain
  {
    std::uint64_t needed;
    if (!checked_add(length_, count, needed)) return error::out_of_memory;
    if (error e = grow_to_hold(needed); e != error::none) return e;
    if (count != 0) std::memcpy(data_ + length_, values, count * sizeof(T));
    length_ = needed;
    return error::none;
  }

  // Appends `count` elements with unset contents and points `first` at them.
  error extend(std::uint64_t count, T*& first)
    requires plain
  {
    std::uint64_t needed;
    if (!checked_add(length_, count, needed)) return error::out_of_memory;
    if (error e = grow_to_hold(needed); e != error::none) return e;
    first = data_ + length_;
    length_ = needed;
    return error::none;
  }

  // Cuts the list back to `count` elements (count <= length); the capacity stays.
  void truncate(std::uint64_t count) {
    if constexpr (!plain) {
      for (std::uint64_t i = count; i < length_; ++i) data_[i].~T();
    }
    length_ = count < length_ ? count : length_;
  }

  // Frees the elements; the list is empty and owns no memory afterwards.
  void release() {
    truncate(0);
    platform::release(block_);
    block_ = nullptr;
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  T& operator[](std::uint64_t i) {
    NEMBRA_CHECK(i < length_);
    return data_[i];
  }
  const T& operator[](std::uint64_t i) const {
    NEMBRA_CHECK(i < length_);
    return data_[i];
  }
  T* begin() { return data_; }
  T* end() { return data_ + length_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + length_; }
  T& back() {
    NEMBRA_CHECK(length_ != 0);
    return data_[length_ - 1];
  }

 private:
  error set_capacity(std::uint64_t capacity) {
    std::uint64_t bytes;
    if (!checked_multiply(capacity, sizeof(T), bytes) ||
        !checked_add(bytes, over_aligned ? alignment : 0, bytes) || bytes > SIZE_MAX) {
      return error::out_of_memory;
    }
    const std::size_t old_offset =
        block_ == nullptr ? 0
                          : static_cast<std::size_t>(reinterpret_cast<char*>(data_) -
                                                     static_cast<char*>(block_));
    void* grown = platform::reallocate(block_, static_cast<std::size_t>(bytes));
    if (grown == nullptr) return error::out_of_memory;
    char* const base = static_cast<char*>(grown);
    std::size_t offset = 0;
    if constexpr (over_aligned) {
      offset = (alignment - reinterpret_cast<std::uintptr_t>(base) % alignment) % alignment;
      // The reallocation kept the elements at their old distance from the block's start; the
      // new block may need another one (both lie below `alignment`, within the block).
      if (offset != old_offset && length_ != 0) {
        std::memmove(base + offset, base + old_offset, length_ * sizeof(T));
      }
    }
    block_ = grown;
    data_ = reinterpret_cast<T*>(base + offset);
    capacity_ = capacity;
    return error::none;
  }

  void take(growable_list& other) {
    block_ = std::exchange(other.block_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }

  void* block_ = nullptr;  // the allocation; data_ lies within its first `alignment` bytes
  T* data_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t capacity_ = 0;
};

// Where the block of a slice comes from: platform::allocate_large, which takes whole pages from
// the operating system when the size makes it worthwhile (the matrices, batch buffers), or the
// heap, for blocks that are replaced often (a scratch's buffers grow by one slot at every
// insertion).
enum class slice_memory : std::uint8_t { large, heap };

// Pointer and length, the length fixed when the slice is allocated. An empty slice owns
// nothing.
template <class T, slice_memory memory = slice_memory::large>
class fixed_slice {
  static_assert(std::is_trivially_copyable_v<T>, "slice elements are copied bytewise");

 public:
  fixed_slice() = default;
  fixed_slice(const fixed_slice&) = delete;
  fixed_slice& operator=(const fixed_slice&) = delete;
  fixed_slice(fixed_slice&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  fixed_slice& operator=(fixed_slice&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  ~fixed_slice() { release(); }

  // Allocates `count` elements with unset contents, replacing what the slice held.
  error allocate(std::uint64_t count) {
    release();
    if (count == 0) return error::none;
    std::uint64_t bytes;
    if (!checked_multiply(count, sizeof(T), bytes) || bytes > SIZE_MAX) {
      return error::out_of_memory;
    }
    void* block = memory == slice_memory::heap
                      ? platform::allocate(static_cast<std::size_t>(bytes))
                      : platform::allocate_large(static_cast<std::size_t>(bytes));
    if (block == nullptr) return error::out_of_memory;
    data_ = static_cast<T*>(block);
    length_ = count;
    return error::none;
  }

  void release() {
    if (data_ != nullptr) {
      if constexpr (memory == slice_memory::heap) {
        platform::release(data_);
      } else {
        platform::release_large(data_, length_ * sizeof(T));
      }
    }
    data_ = nullptr;
    length_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::uint64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  T& operator[](std::uint64_t i) {
    NEMBRA_CHECK(i < length_);
    return data_[i];
  }
  const T& operator[](std::uint64_t i) const {
    NEMBRA_CHECK(i < length_);
    return data_[i];
  }
  T* begin() { return data_; }
  T* end() { return data_ + length_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + length_; }

 private:
  T* data_ = nullptr;
  std::uint64_t length_ = 0;
};

}  // namespace nembra
