// Writes a seed corpus of index files for the fuzz target, each saved by the library itself:
// an empty index, small indexes with and without removals, a trained index, the f32 store and
// no store, and two files cut short. Usage: nembra_fuzz_seeds_dNNN <directory>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/handles.h"
#include "base/build.h"
#include "nembra.h"

namespace {

using nembra::dim;

struct index_deleter {
  void operator()(nembra_index* index) const { nembra_index_destroy(index); }
};
using owned_index = std::unique_ptr<nembra_index, index_deleter>;

// Adds `count` Gaussian vectors under ids 1 .. count; false when an addition fails.
bool add_vectors(nembra_index* index, std::uint64_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<float> normal;
  std::vector<float> vector(dim);
  for (std::uint64_t id = 1; id <= count; ++id) {
    for (float& value : vector) value = normal(random);
    if (nembra_index_add(index, id, vector.data()) != 0) return false;
  }
  return true;
}

bool remove_ids(nembra_index* index, std::initializer_list<std::uint64_t> ids) {
  for (std::uint64_t id : ids) {
    if (nembra_index_remove(index, id) != 0) return false;
  }
  return true;
}

// Standardisation statistics set on the record directly: no call of the interface makes them.
bool set_standardization(nembra_index* index) {
  nembra::index_record& record = nembra::record_of(index);
  if (record.dim_mean.allocate(dim) != nembra::error::none ||
      record.dim_std.allocate(dim) != nembra::error::none) {
    return false;
  }
  for (std::uint64_t j = 0; j < dim; ++j) {
    record.dim_mean[j] = 0.01f * static_cast<float>(j % 7);
    record.dim_std[j] = 0.5f + 0.01f * static_cast<float>(j % 13);
  }
  record.trained_flag = true;
  return true;
}

// Saves the index as `name` in the directory and checks that it loads again.
bool save(nembra_index* index, const std::filesystem::path& directory, const char* name) {
  const std::string path = (directory / name).string();
  if (nembra_index_save(index, path.c_str()) != 0) return false;
  nembra_index* loaded = nembra_index_load(path.c_str());
  nembra_index_destroy(loaded);
  return loaded != nullptr;
}

// A copy of the seed file `from` without its last `drop` bytes.
bool write_cut(const std::filesystem::path& directory, const char* from, const char* name,
               std::uint64_t drop) {
  std::ifstream in(directory / from, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  if (bytes.size() < drop) return false;
  bytes.resize(bytes.size() - drop);
  std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

bool make_corpus(const std::filesystem::path& directory) {
  const owned_index empty(nembra_index_create(0, 1));
  if (!empty || !save(empty.get(), directory, "empty.nbx")) return false;

  const owned_index small(nembra_index_create(40, 2));
  if (!small || !add_vectors(small.get(), 40, 3) || !save(small.get(), directory, "small.nbx")) {
    return false;
  }
  if (!remove_ids(small.get(), {1, 17, 40, 8}) || !save(small.get(), directory, "removals.nbx")) {
    return false;
  }

  const owned_index trained(nembra_index_create(0, 4));
  if (!trained || !set_standardization(trained.get()) || !add_vectors(trained.get(), 12, 5) ||
      !remove_ids(trained.get(), {3}) || !save(trained.get(), directory, "trained.nbx")) {
    return false;
  }

  for (nembra::storage_kind_value kind : {nembra::storage_f32, nembra::storage_none}) {
    const owned_index stored(nembra_index_create(0, 6));
    if (!stored) return false;
    nembra::record_of(stored.get()).storage_kind = kind;
    const char* name = kind == nembra::storage_f32 ? "f32-store.nbx" : "no-store.nbx";
    if (!add_vectors(stored.get(), 8, 7) || !save(stored.get(), directory, name)) return false;
  }

  return write_cut(directory, "removals.nbx", "cut-metadata.nbx", 1) &&
         write_cut(directory, "small.nbx", "cut-graph.nbx", 40 * 2 + 8 + 500);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory(argv[1]);
  std::error_code failed;
  std::filesystem::create_directories(directory, failed);
  if (failed || !make_corpus(directory)) {
    std::fprintf(stderr, "could not write the seed corpus to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
