// Indexes with data for the index file tests, their file images, an independent map of where
// each part of an image lies, and byte patching.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/index_record.h"

namespace nembra::test {

using bytes = std::vector<std::uint8_t>;

// Makes `index`, a default-constructed record, an empty index like a created one (int8 store,
// ef_construction max(ef, 32), level_rng at its fixed start), except that its matrices are
// plain Gaussian draws from `seed`, quick to make at any dim: the file does not care that the
// rotation is not orthonormal.
void make_quick_index(index_record& index, std::uint64_t seed, std::uint64_t ef = 32);

// Adds `vector` under a new `id` as a single insertion does (record, stored copy by the
// index's kind, routing code, graph node, id map, live count). The node level is drawn from
// the index's level_rng, or is `level` when that is given.
void add_vector(index_record& index, std::uint64_t id, const float* vector,
                std::int64_t level = -1);

// Removes a live id as a removal does.
void remove_id(index_record& index, std::uint64_t id);

// Adds `count` Gaussian vectors with ids 1000 + i; slot s gets level levels[s] where given.
void fill(index_record& index, std::uint64_t count, std::uint64_t seed,
          const std::vector<std::int64_t>& levels = {});

// Expects `loaded` to hold what a file carries of `saved`, or a load rebuilds: matrices,
// statistics, records, the stored vectors of the kind the file records, the graph (nodes,
// codes, neighbours, position maps, entry point, node count, ef_construction), removed slots,
// id map entries and live count. Capacities are not compared.
void expect_same_contents(const index_record& saved, const index_record& loaded);

// serialize_index with every metadata string empty; fails the test on error.
bytes image_of(const index_record& index);

// Where the parts of a file image lie, found by walking it independently of the library's
// reader. Every offset is from the start of the image.
struct node_entry_offsets {
  std::uint64_t slot;            // the u64 slot
  std::uint64_t neighbor_count;  // the u32 count
  std::uint64_t neighbors;       // the first neighbour
};
struct layer_offsets {
  std::uint64_t count;  // the u64 node count
  std::vector<node_entry_offsets> nodes;
};
struct file_map {
  std::uint64_t slot_count;
  std::uint64_t standardization;  // = rotation when absent
  std::uint64_t rotation;
  std::uint64_t projection;  // = records without a projection
  std::uint64_t records;
  std::uint64_t raw_vectors;
  std::uint64_t graph;
  std::vector<layer_offsets> layers;
  std::uint64_t removed_slots;
  std::uint64_t metadata;
  std::uint64_t end;  // just past the last metadata string
};
file_map map_of(const bytes& image);

template <class T>
T get(const bytes& image, std::uint64_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

template <class T>
void put(bytes& image, std::uint64_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

// Writes `image` to a file at `path`.
void write_file(const std::string& path, const bytes& image);

// The bytes of the file at `path`; empty when it cannot be read.
bytes read_file(const std::string& path);

// A new empty directory for one test, removed with everything in it when this goes.
class scratch_directory {
 public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

}  // namespace nembra::test
