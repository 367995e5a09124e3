// For the search tests: contexts, clustered data sets, brute force and the store settings a
// search is compared under (the plain reference search is reference/reference_search.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "api/handles.h"
#include "base/build.h"
#include "graph/layer_search.h"
#include "index/rotation.h"
#include "index_fixtures.h"
#include "nembra.h"
#include "reference/reference_search.h"
#include "search/scoring.h"
#include "search/topk_heap.h"

namespace nembra::test {

struct context_deleter {
  void operator()(nembra_context* context) const { nembra_context_destroy(context); }
};
using context_ptr = std::unique_ptr<nembra_context, context_deleter>;

inline context_ptr make_context(const nembra_index* index, std::uint64_t ef) {
  context_ptr context(nembra_context_create(index, ef));
  EXPECT_NE(context, nullptr);
  return context;
}

// Adds the vectors of `vectors` (dim values each, back to back) under ids first_id, first_id +
// 1, ...
inline void add_vectors(nembra_index* index, const std::vector<float>& vectors,
                        std::uint64_t first_id) {
  for (std::uint64_t i = 0; i < vectors.size() / dim; ++i) {
    ASSERT_EQ(nembra_index_add(index, first_id + i, &vectors[i * dim]), nembra_status_ok);
  }
}

// n vectors of dim values, back to back, in `clusters` Gaussian clusters: centres drawn from
// N(0, 1) per coordinate, points at the centre plus N(0, spread^2) noise.
inline std::vector<float> clustered_vectors(std::uint64_t n, std::uint64_t clusters,
                                            float spread, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = normal(random);
  std::vector<float> vectors(n * dim);
  std::uniform_int_distribution<std::uint64_t> pick(0, clusters - 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* centre = &centres[pick(random) * dim];
    for (std::uint64_t j = 0; j < dim; ++j) vectors[i * dim + j] = centre[j] + spread * normal(random);
  }
  return vectors;
}

// The k ids (positions in `vectors`, ids being position + first_id) of largest f64 inner
// product with the query, best first.
inline std::vector<std::uint64_t> brute_force_top_k(const std::vector<float>& vectors,
                                                    const float* query, std::uint64_t k,
                                                    std::uint64_t first_id) {
  const std::uint64_t n = vectors.size() / dim;
  std::vector<std::pair<double, std::uint64_t>> scored(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::uint64_t j = 0; j < dim; ++j) sum += double{vectors[i * dim + j]} * query[j];
    scored[i] = {-sum, i + first_id};
  }
  k = std::min(k, n);
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
  std::vector<std::uint64_t> ids(k);
  for (std::uint64_t i = 0; i < k; ++i) ids[i] = scored[i].second;
  return ids;
}

// Sets the store kind and the standardisation statistics for one test case and puts the index
// back as it was afterwards (int8 store, no statistics).
class store_and_statistics {
 public:
  store_and_statistics(index_record& index, storage_kind_value kind, bool trained) : index_(index) {
    index_.storage_kind = kind;
    if (trained) set_standardization(index_, 13);
  }
  ~store_and_statistics() {
    index_.storage_kind = storage_int8;
    index_.trained_flag = 0;
    index_.dim_mean.release();
    index_.dim_std.release();
  }

 private:
  index_record& index_;
};

// The store kinds and statistics a search is compared under.
struct store_setting {
  const char* name;
  storage_kind_value kind;
  bool trained;
};
inline constexpr store_setting store_settings[] = {
    {"int8", storage_int8, false},
    {"f32", storage_f32, false},
    {"none: approximate scores", storage_none, false},
    {"int8 with statistics", storage_int8, true},
    {"none with statistics", storage_none, true}};

// Adds the rotated copy of every slot's vector (`vectors`, dim values per slot in slot order)
// to the f32 store, so that a test can switch the store kind to storage_f32.
inline void fill_f32_store(index_record& index, const std::vector<float>& vectors) {
  std::vector<float> rotated(dim);
  for (std::uint64_t i = 0; i < vectors.size() / dim; ++i) {
    rotate_vector(index, &vectors[i * dim], rotated.data());
    ASSERT_EQ(index.f32_vectors.append(rotated.data(), dim), error::none);
  }
}

// Ids and score bits equal, in order.
inline void expect_same_results(const std::vector<result_entry>& expected,
                                const result_entry* actual, std::uint64_t n) {
  ASSERT_EQ(n, expected.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(actual[i].id, expected[i].id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i].score),
              std::bit_cast<std::uint32_t>(expected[i].score))
        << "rank " << i << ": " << actual[i].score << " vs " << expected[i].score;
  }
}

// One index for the tests of a suite: clustered vectors under ids from first_id, a run of
// copies of the first vector (equal scores everywhere, so ties decide), every seventh id
// removed, and a copy of every slot's rotated vector in the f32 store, so that a test can
// switch the store kind. Queries from the same clusters, then copies of the copied vector.
class search_corpus : public ::testing::Test {
 protected:
  static constexpr std::uint64_t vector_count = 600;
  static constexpr std::uint64_t copy_count = 24;
  static constexpr std::uint64_t query_count = 16;
  static constexpr std::uint64_t first_id = 5000;

  static void SetUpTestSuite() {
    const std::vector<float> all = clustered_vectors(vector_count + query_count, 12, 0.6f, 99);
    vectors.assign(all.begin(), all.begin() + vector_count * dim);
    queries.assign(all.begin() + vector_count * dim, all.end());
    for (std::uint64_t i = 0; i < copy_count; ++i) {
      queries.insert(queries.end(), vectors.begin(), vectors.begin() + dim);  // the copied one
      vectors.insert(vectors.end(), vectors.begin(), vectors.begin() + dim);
    }
    handle = new_index().release();
    add_vectors(handle, vectors, first_id);
    fill_f32_store(index(), vectors);
    removed.clear();
    for (std::uint64_t i = 3; i < total(); i += 7) {
      ASSERT_EQ(nembra_index_remove(handle, first_id + i), nembra_status_ok);
      removed.insert(first_id + i);
    }
  }
  static void TearDownTestSuite() {
    nembra_index_destroy(handle);
    handle = nullptr;
  }

  static std::uint64_t total() { return vector_count + copy_count; }
  static std::uint64_t queries_held() { return queries.size() / dim; }
  static const float* query(std::uint64_t q) { return &queries[q * dim]; }
  static index_record& index() { return record_of(handle); }

  inline static nembra_index* handle = nullptr;
  inline static std::vector<float> vectors;
  inline static std::vector<float> queries;
  inline static std::set<std::uint64_t> removed;
};

}  // namespace nembra::test
