// A host written in C++ over the nembra C interface: it fills an index from a std::vector,
// searches it from several std::threads, each with a context of its own, and checks a search
// among a list of allowed ids. Built with mingw-w64 it needs a C++ runtime of its own, since
// the DLL's is linked into the DLL and not exported: the README gives the command that links
// it in.
//
// Usage: cpp_host (no arguments). Exit status: 0 when every check held, 1 otherwise.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "nembra.h"

namespace {

constexpr std::uint64_t vector_count = 1000;
constexpr std::uint64_t k = 5;
constexpr std::uint64_t ef = 64;
constexpr unsigned thread_count = 4;

using index_handle = std::unique_ptr<nembra_index, decltype(&nembra_index_destroy)>;
using context_handle = std::unique_ptr<nembra_context, decltype(&nembra_context_destroy)>;

// Unit vectors of nembra_dim() values, drawn from a fixed seed: a vector's inner product with
// itself, 1, is then the largest any vector has with it.
std::vector<float> unit_vectors(std::uint64_t count, std::uint64_t dim) {
  std::mt19937_64 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(count * dim);
  for (std::uint64_t i = 0; i < count; ++i) {
    float length = 0;
    for (std::uint64_t j = 0; j < dim; ++j) {
      values[i * dim + j] = normal(random);
      length += values[i * dim + j] * values[i * dim + j];
    }
    for (std::uint64_t j = 0; j < dim; ++j) values[i * dim + j] /= std::sqrt(length);
  }
  return values;
}

// Each thread searches for every vector its share of the ids; true when each search gave k
// results, best first.
bool search_from_threads(const nembra_index* index, const std::vector<float>& vectors,
                         std::uint64_t dim) {
  std::vector<int> held(thread_count, 0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      const context_handle context(nembra_context_create(index, ef), nembra_context_destroy);
      if (context == nullptr) return;
      std::uint64_t ids[k];
      float scores[k];
      for (std::uint64_t i = t; i < vector_count; i += thread_count) {
        const std::uint64_t n =
            nembra_search(index, context.get(), &vectors[i * dim], k, ids, scores);
        for (std::uint64_t r = 1; r < n; ++r) {
          if (scores[r] > scores[r - 1]) return;
        }
        if (n != k) return;
      }
      held[t] = 1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const int h : held) {
    if (h == 0) return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::uint64_t dim = nembra_dim();
  const std::vector<float> vectors = unit_vectors(vector_count, dim);
  std::vector<std::uint64_t> ids(vector_count);
  for (std::uint64_t i = 0; i < vector_count; ++i) ids[i] = 1000 + i;

  const index_handle index(nembra_index_create(64, 42), nembra_index_destroy);
  if (index == nullptr) {
    std::cerr << "nembra_index_create failed: out of memory or a processor without the "
                 "library's CPU level\n";
    return 1;
  }
  if (nembra_index_add_batch(index.get(), ids.data(), vectors.data(), vector_count,
                             thread_count) != 0) {
    std::cerr << "nembra_index_add_batch failed\n";
    return 1;
  }
  std::cout << "nembra-d" << dim << ": " << nembra_index_len(index.get()) << " vectors\n";

  if (!search_from_threads(index.get(), vectors, dim)) {
    std::cerr << "a search from one of " << thread_count << " threads failed\n";
    return 1;
  }
  std::cout << vector_count << " searches on " << thread_count << " threads\n";

  // Among three allowed ids, vector 500's own id scores best (about 1).
  const context_handle context(nembra_context_create(index.get(), ef), nembra_context_destroy);
  const std::uint64_t allowed[3] = {1001, 1500, 1999};
  std::uint64_t found[k];
  float scores[k];
  const std::uint64_t n =
      context == nullptr ? 0
                         : nembra_search_filtered(index.get(), context.get(), &vectors[500 * dim],
                                                  allowed, 3, k, found, scores);
  if (n != 3 || found[0] != 1500 || scores[0] < 0.99f || scores[0] > 1.01f) {
    std::cerr << "the filtered search gave " << n << " results, not id 1500 first\n";
    return 1;
  }
  std::cout << "filtered: id " << found[0] << " scores " << scores[0] << "\n";
  return 0;
}
