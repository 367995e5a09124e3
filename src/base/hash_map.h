// Hash map from u64 keys to small plain values (the id map and the layers' position maps).
// Open addressing with linear probing and backward-shift deletion, so a removal leaves no
// tombstone and frees its place for a later addition. Capacity rule: no entry slots until the
// first is needed, then a power of two of at least 8, at most 80% of the slots in use.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/checked.h"
#include "base/error.h"
#include "platform/memory.h"

namespace nembra {

// A strong 64-bit mix (the MurmurHash3 finaliser), so that ids of any pattern spread.
inline std::uint64_t mix_hash(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ull;
  key ^= key >> 33;
  return key;
}

// Smallest power of two not below n (n >= 1); 0 when it does not fit in 64 bits.
inline std::uint64_t ceil_pow2(std::uint64_t n) {
  if (n <= 1) return 1;
  if (n > (std::uint64_t{1} << 63)) return 0;
  return std::uint64_t{1} << (64 - __builtin_clzll(n - 1));
}

template <class V>
class u64_hash_map {
  static_assert(std::is_trivially_copyable_v<V>, "map values are copied bytewise");

 public:
  u64_hash_map() = default;
  u64_hash_map(const u64_hash_map&) = delete;
  u64_hash_map& operator=(const u64_hash_map&) = delete;
  u64_hash_map(u64_hash_map&& other) noexcept { take(other); }
  u64_hash_map& operator=(u64_hash_map&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~u64_hash_map() { release(); }

  // Entry slots (0 while the map has none) and entries held.
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t size() const { return size_; }
  // Most entries the current slots may hold: floor(capacity * 80 / 100).
  std::uint64_t limit() const { return capacity_ / 100 * 80 + capacity_ % 100 * 80 / 100; }
  bool full() const { return size_ >= limit(); }

  const V* find(std::uint64_t key) const {
    if (capacity_ == 0) return nullptr;
    const std::uint64_t mask = capacity_ - 1;
    for (std::uint64_t i = mix_hash(key) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) return nullptr;
      if (keys_[i] == key) return &values_[i];
    }
  }
  V* find(std::uint64_t key) {
    return const_cast<V*>(static_cast<const u64_hash_map*>(this)->find(key));
  }

  // When the map holds its limit, grows it to
  // max(8, ceil_pow2((limit + 1) * 100 / 80 + 1)): from no slots to 8, then doubling.
  error make_room_for_one() {
    if (!full()) return error::none;
    std::uint64_t wanted;
    if (!checked_multiply(limit() + 1, 100, wanted)) return error::out_of_memory;
    return rehash(slots_for(wanted / 80 + 1));
  }

  // Makes room for `count` entries at once: max(8, ceil_pow2(floor(count * 100 / 80) + 1))
  // slots unless the map has as many; nothing for count 0.
  error reserve(std::uint64_t count) {
    if (count == 0) return error::none;
    std::uint64_t wanted;
    if (!checked_multiply(count, 100, wanted)) return error::out_of_memory;
    const std::uint64_t slots = slots_for(wanted / 80 + 1);
    if (slots == 0) return error::out_of_memory;
    return slots <= capacity_ ? error::none : rehash(slots);
  }

  // Maps key to value, replacing an earlier value. The caller has made room: the key is
  // present, or the map is below its limit.
  void put_with_room(std::uint64_t key, const V& value) {
    const std::uint64_t mask = capacity_ - 1;
    for (std::uint64_t i = mix_hash(key) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        used_[i] = 1;
        keys_[i] = key;
        values_[i] = value;
        ++size_;
        return;
      }
      if (keys_[i] == key) {
        values_[i] = value;
        return;
      }
    }
  }

  // Maps key to value, growing first when a new key finds the map at its limit.
  error put(std::uint64_t key, const V& value) {
    if (V* existing = find(key)) {
      *existing = value;
      return error::none;
    }
    if (error e = make_room_for_one(); e != error::none) return e;
    put_with_room(key, value);
    return error::none;
  }

  // Removes the key; false when it was absent. Never shrinks the map.
  bool erase(std::uint64_t key) {
    if (capacity_ == 0) return false;
    const std::uint64_t mask = capacity_ - 1;
    std::uint64_t hole = mix_hash(key) & mask;
    for (;; hole = (hole + 1) & mask) {
      if (!used_[hole]) return false;
      if (keys_[hole] == key) break;
    }
    // Backward shift: move later members of the probe run into the hole while their home
    // position does not lie cyclically in (hole, i].
    for (std::uint64_t i = (hole + 1) & mask; used_[i]; i = (i + 1) & mask) {
      const std::uint64_t home = mix_hash(keys_[i]) & mask;
      const bool home_after_hole = ((i - home) & mask) < ((i - hole) & mask);
      if (home_after_hole) continue;
      keys_[hole] = keys_[i];
      values_[hole] = values_[i];
      hole = i;
    }
    used_[hole] = 0;
    --size_;
    return true;
  }

  // Calls visit(key, value) for every entry, in slot order.
  template <class F>
  void for_each(F&& visit) const {
    for (std::uint64_t i = 0; i < capacity_; ++i) {
      if (used_[i]) visit(keys_[i], values_[i]);
    }
  }

  void release() {
    platform::release(block_);
    block_ = nullptr;
    keys_ = nullptr;
    values_ = nullptr;
    used_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

 private:
  static std::uint64_t slots_for(std::uint64_t wanted) {
    const std::uint64_t slots = ceil_pow2(wanted);
    return slots == 0 ? 0 : (slots < 8 ? 8 : slots);
  }

  // Moves every entry into a new block of `slots` entry slots; on failure nothing changes.
  error rehash(std::uint64_t slots) {
    constexpr std::uint64_t slot_bytes = sizeof(std::uint64_t) + sizeof(V) + 1;
    std::uint64_t bytes;
    if (slots == 0 || !checked_multiply(slots, slot_bytes, bytes) || bytes > SIZE_MAX) {
      return error::out_of_memory;
    }
    void* block = platform::allocate(static_cast<std::size_t>(bytes));
    if (block == nullptr) return error::out_of_memory;
    u64_hash_map grown;
    grown.block_ = block;
    grown.keys_ = static_cast<std::uint64_t*>(block);
    grown.values_ = reinterpret_cast<V*>(grown.keys_ + slots);
    grown.used_ = reinterpret_cast<std::uint8_t*>(grown.values_ + slots);
    grown.capacity_ = slots;
    std::memset(grown.used_, 0, slots);
    for_each([&](std::uint64_t key, const V& value) { grown.put_with_room(key, value); });
    *this = std::move(grown);
    return error::none;
  }

  void take(u64_hash_map& other) {
    block_ = std::exchange(other.block_, nullptr);
    keys_ = std::exchange(other.keys_, nullptr);
    values_ = std::exchange(other.values_, nullptr);
    used_ = std::exchange(other.used_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }

  void* block_ = nullptr;
  std::uint64_t* keys_ = nullptr;
  V* values_ = nullptr;
  std::uint8_t* used_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace nembra
