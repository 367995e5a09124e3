// A host written in C++ over the nembra C interface: it fills an index from a std::vector,
// searches it from several std::threads, each with a context of its own, for each vector's own
// id, and checks a search among a list of allowed ids. Built with mingw-w64 it needs a C++
// runtime of its own, since the DLL's is linked into the DLL and not exported: the README gives
// the command that links it in.
//
// Usage: cpp_host (no arguments). Exit status: 0 when every check held, 1 otherwise.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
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

// Each thread searches for every vector of its share of the ids. A search must give k results,
// best first, and the vector's own id first: it scores 1 and every other vector below 0.3 (in
// 256 dimensions; less in more), which a beam of 64 finds first for each of these vectors in all
// seven libraries, so another id first means ids or scores mixed up, not a neighbour missed.
// Returns what went wrong in each thread, empty where every check held.
std::vector<std::string> search_from_threads(const nembra_index* index,
                                             const std::vector<float>& vectors, std::uint64_t dim) {
  std::vector<std::string> failures(thread_count);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own entry only, and main reads them after the joins.
      std::string& failure = failures[t];
      const context_handle context(nembra_context_create(index, ef), nembra_context_destroy);
      if (context == nullptr) {
        failure = "nembra_context_create failed";
        return;
      }
      std::uint64_t ids[k];
      float scores[k];
      for (std::uint64_t i = t; i < vector_count; i += thread_count) {
        const std::uint64_t n =
            nembra_search(index, context.get(), &vectors[i * dim], k, ids, scores);
        std::ostringstream found;
        found << "vector " << i << ": ";
        if (n != k) {
          found << n << " results, not " << k;
          failure = found.str();
          return;
        }
        for (std::uint64_t r = 1; r < n; ++r) {
          if (scores[r] > scores[r - 1]) {
            found << "result " << r << " scores " << scores[r] << ", above result " << r - 1
                  << "'s " << scores[r - 1];
            failure = found.str();
            return;
          }
        }
        if (ids[0] != 1000 + i) {
          found << "id " << ids[0] << " (score " << scores[0] << ") first, not its own id "
                << 1000 + i;
          failure = found.str();
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failures;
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

  const std::vector<std::string> failures = search_from_threads(index.get(), vectors, dim);
  bool held = true;
  for (unsigned t = 0; t < thread_count; ++t) {
    if (failures[t].empty()) continue;
    std::cerr << "thread " << t << " of " << thread_count << ": " << failures[t] << "\n";
    held = false;
  }
  if (!held) return 1;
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
