// Many queries in one call, spread over worker threads. The call makes its own search
// contexts, one per worker, and stages the results in rows of k entries before copying them
// out. The calling thread sizes everything a worker writes before starting it, so the workers
// share nothing, allocate nothing and take no lock; query q is always answered by worker
// q mod W, and its row is exactly what a single search with a context of the same ef gives.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// The number of workers of a batch: min(max(threads, 1), max(nq, 1)). With 1 the calling
// thread searches alone and no thread is started.
std::uint64_t batch_worker_count(std::uint64_t threads, std::uint64_t nq);

// Where a batch writes: query q's results go to ids[q*k ..] and scores[q*k ..], best first,
// and their number to counts[q]; the rest of each row is not written.
struct batch_output {
  std::uint64_t* ids;
  float* scores;
  std::uint64_t* counts;
};

// Searches the nq queries of `queries` (nq x dim values, query q at q*dim) for k results each
// with beam width ef (0 accepted: no results), on batch_worker_count(threads, nq) workers.
// k is not capped: a row holds up to min(k, ef) results. `out` has room for nq x k ids and
// scores and nq counts. Fails before allocating or writing anything when nq x k does not fit
// in 64 bits or reaches unrepresentable_result_entries (error::out_of_memory); fails with
// error::out_of_memory or error::thread_start when an allocation or a worker start fails, and
// then has joined every worker it started and freed all it allocated, leaving out.ids and
// out.scores untouched (out.counts may hold counts of queries already answered).
error search_batch(const index_record& index, const float* queries, std::uint64_t nq,
                   std::uint64_t k, std::uint64_t ef, std::uint64_t threads, batch_output out);

}  // namespace nembra
