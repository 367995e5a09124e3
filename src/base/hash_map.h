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

// The secret of a map's hash. Maps whose keys come from outside (the ids of an index) take a
// random one, so that no caller can choose keys that pile up on one probe run; a map of the
// library's own keys (slots) keeps fixed_hash_secret.
struct hash_secret {
  std::uint64_t k0;
  std::uint64_t k1;

  bool operator==(const hash_secret&) const = default;
};

inline constexpr hash_secret fixed_hash_secret = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full};

// The high and low halves of the 128-bit product of a and b, xor-ed.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A keyed 64-bit hash: the value's low and high 32 bits are xor-ed with the secret's two words,
// the two results are multiplied into 128 bits and folded, and the fold is mixed once more by a
// fixed odd multiplier. Both words of a secret have their top bit set (see
// u64_hash_map::set_secret), so neither factor of the first product is ever 0 and no value
// loses its other half. Without the secret, nobody can tell which values share a home slot.
inline std::uint64_t keyed_hash(std::uint64_t value, hash_secret key) {
  const std::uint64_t folded =
      fold_multiply((value & 0xffffffffull) ^ key.k0, (value >> 32) ^ key.k1);
  return fold_multiply(folded, 0x9fb21c651e98df25ull);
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

  // The secret of the hash; fixed_hash_secret until set_secret.
  hash_secret secret() const { return secret_; }

  // Gives the map `secret`, its top bits set so that keyed_hash never multiplies by 0. The map
  // must have no entry slots yet: its entries are placed by the secret.
  void set_secret(hash_secret secret) {
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    secret_ = {secret.k0 | top, secret.k1 | top};
  }

  const V* find(std::uint64_t key) const {
    if (capacity_ == 0) return nullptr;
    const std::uint64_t mask = capacity_ - 1;
    const std::uint64_t* keys = key_slots();
    for (std::uint64_t i = home(key);; i = (i + 1) & mask) {
      if (!used_[i]) return nullptr;
      if (keys[i] == key) return &value_slots()[i];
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
    std::uint64_t* keys = key_slots();
    V* values = value_slots();
    for (std::uint64_t i = home(key);; i = (i + 1) & mask) {
      if (!used_[i]) {
        used_[i] = 1;
        keys[i] = key;
        values[i] = value;
        ++size_;
        return;
      }
      if (keys[i] == key) {
        values[i] = value;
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
    std::uint64_t* keys = key_slots();
    V* values = value_slots();
    std::uint64_t hole = home(key);
    for (;; hole = (hole + 1) & mask) {
      if (!used_[hole]) return false;
      if (keys[hole] == key) break;
    }
    // Backward shift: move later members of the probe run into the hole while their home
    // position does not lie cyclically in (hole, i].
    for (std::uint64_t i = (hole + 1) & mask; used_[i]; i = (i + 1) & mask) {
      const std::uint64_t home_of_i = home(keys[i]);
      const bool home_after_hole = ((i - home_of_i) & mask) < ((i - hole) & mask);
      if (home_after_hole) continue;
      keys[hole] = keys[i];
      values[hole] = values[i];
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
      if (used_[i]) visit(key_slots()[i], value_slots()[i]);
    }
  }

  // The sum over the entries of how far each lies past its home slot: the probe steps that
  // finding every key once takes beyond the first. Reads only.
  std::uint64_t total_displacement() const {
    std::uint64_t total = 0;
    const std::uint64_t mask = capacity_ - 1;
    for (std::uint64_t i = 0; i < capacity_; ++i) {
      if (used_[i]) total += (i - home(key_slots()[i])) & mask;
    }
    return total;
  }

  // Frees the entry slots; the map keeps its secret.
  void release() {
    platform::release(block_);
    block_ = nullptr;
    used_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

 private:
  static std::uint64_t slots_for(std::uint64_t wanted) {
    const std::uint64_t slots = ceil_pow2(wanted);
    return slots == 0 ? 0 : (slots < 8 ? 8 : slots);
  }

  // Where a key's probe run starts; the map has entry slots.
  std::uint64_t home(std::uint64_t key) const { return keyed_hash(key, secret_) & (capacity_ - 1); }

  // The block holds the keys, then the values, then one control byte per slot.
  std::uint64_t* key_slots() const { return static_cast<std::uint64_t*>(block_); }
  V* value_slots() const { return reinterpret_cast<V*>(key_slots() + capacity_); }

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
    grown.secret_ = secret_;
    grown.block_ = block;
    grown.capacity_ = slots;
    grown.used_ = reinterpret_cast<std::uint8_t*>(grown.value_slots() + slots);
    std::memset(grown.used_, 0, slots);
    for_each([&](std::uint64_t key, const V& value) { grown.put_with_room(key, value); });
    *this = std::move(grown);
    return error::none;
  }

  void take(u64_hash_map& other) {
    block_ = std::exchange(other.block_, nullptr);
    used_ = std::exchange(other.used_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    secret_ = other.secret_;
  }

  // Six words, the secret among them: the size of the records that hold a map shows in the
  // memory count, which must not depend on how the ids are hashed.
  void* block_ = nullptr;
  std::uint8_t* used_ = nullptr;  // the control bytes, after the keys and values in block_
  std::uint64_t capacity_ = 0;
  std::uint64_t size_ = 0;
  hash_secret secret_ = fixed_hash_secret;
};

}  // namespace nembra
