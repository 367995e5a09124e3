#include "search/batch_search.h"

#include "base/build.h"
#include "base/checked.h"
#include "base/list.h"
#include "index/rotation.h"
#include "platform/fan_out.h"
#include "platform/thread.h"
#include "search/knn_search.h"
#include "search/search_context.h"
#include "search/topk_heap.h"

namespace nembra {

namespace {

// The arguments of one worker. Written by the calling thread before the worker starts and
// only read by the worker, except for the rows, counts and rotation buffer of its own queries.
struct batch_search_task {
  const index_record* index;
  search_context* context;    // this worker's own
  const float* queries;       // nq x dim values
  std::uint64_t query_count;  // nq
  std::uint64_t first_query;  // the worker's number w
  std::uint64_t stride;       // W: the worker answers queries w, w + W, w + 2W, ...
  std::uint64_t row_length;   // min(k, ef): the results asked of each search
  result_entry* rows;         // the worker's own staging rows, one after another
  std::uint64_t* counts;      // the caller's, nq values
  float* rotated_block;       // rotation_block x dim values, this worker's own
  platform::worker_thread thread;
};

// Answers the worker's queries in order, rotating up to rotation_block of them at a time
// before searching them one by one.
void batch_search_worker(void* raw) {
  const batch_search_task& task = *static_cast<const batch_search_task*>(raw);
  const index_record& index = *task.index;
  std::uint64_t q = task.first_query;
  result_entry* row = task.rows;
  while (q < task.query_count) {
    const std::uint64_t left = (task.query_count - 1 - q) / task.stride + 1;
    const std::uint64_t block = left < rotation_block ? left : rotation_block;
    rotate_vectors(index, task.queries + q * dim, task.stride * dim, block, task.rotated_block,
                   dim);
    for (std::uint64_t b = 0; b < block; ++b, q += task.stride, row += task.row_length) {
      task.counts[q] = search_rotated_query(index, *task.context, task.rotated_block + b * dim,
                                            row, task.row_length);
    }
  }
}

// The search contexts of one call, one per worker, made in order for `index` with beam width
// `ef` in a list that holds exactly `count` of them. Stops at the first failure
// (error::out_of_memory); the list keeps the contexts made so far, and releases them in order
// when it goes.
error make_contexts(growable_list<search_context>& contexts, const index_record& index,
                    std::uint64_t count, std::uint64_t ef) {
  if (error e = contexts.reserve_exact(count); e != error::none) return e;
  for (std::uint64_t w = 0; w < count; ++w) {
    (void)contexts.emplace_back();  // reserved: cannot fail
    if (error e = search_context_init(contexts.back(), index, ef); e != error::none) return e;
  }
  return error::none;
}

// Answers every task's queries: on the calling thread alone when there is one task, else on one
// worker per task while the calling thread waits. A worker that cannot be started fails the
// call, once the workers already running are joined.
error run_tasks(fixed_slice<batch_search_task>& tasks) {
  return platform::fan_out(
      tasks.length(), tasks.length() == 1, platform::start_failure::fail_call,
      [&](std::uint64_t w) {
        return platform::start_worker(tasks[w].thread, batch_search_worker, &tasks[w]);
      },
      [&](std::uint64_t w) { batch_search_worker(&tasks[w]); },
      [&](std::uint64_t w) { platform::join_worker(tasks[w].thread); });
}

// The staging row of query q. Each worker's queries take consecutive rows, worker after
// worker (worker w answers nq / W queries, one more when w < nq mod W), so that no two
// workers write into the same cache line while their searches fill the rows.
std::uint64_t staging_row(std::uint64_t q, std::uint64_t nq, std::uint64_t workers) {
  const std::uint64_t w = q % workers;
  const std::uint64_t longer_before = w < nq % workers ? w : nq % workers;
  return w * (nq / workers) + longer_before + q / workers;
}

// Copies each query's results from its staging row into the caller's row of k entries.
void copy_out(const fixed_slice<result_entry>& rows, std::uint64_t nq, std::uint64_t workers,
              std::uint64_t row_length, std::uint64_t k, batch_output out) {
  for (std::uint64_t q = 0; q < nq; ++q) {
    const result_entry* row = rows.data() + staging_row(q, nq, workers) * row_length;
    for (std::uint64_t i = 0; i < out.counts[q]; ++i) {
      out.ids[q * k + i] = row[i].id;
      out.scores[q * k + i] = row[i].score;
    }
  }
}

}  // namespace

std::uint64_t batch_worker_count(std::uint64_t threads, std::uint64_t nq) {
  const std::uint64_t wanted = threads > 1 ? threads : 1;
  const std::uint64_t queries = nq > 1 ? nq : 1;
  return wanted < queries ? wanted : queries;
}

error search_batch(const index_record& index, const float* queries, std::uint64_t nq,
                   std::uint64_t k, std::uint64_t ef, std::uint64_t threads, batch_output out) {
  std::uint64_t entries;
  if (!checked_multiply(nq, k, entries) || entries >= unrepresentable_result_entries) {
    return error::out_of_memory;
  }
  // A search finds at most min(k, ef) results, and asking it for min(k, ef) gives the same
  // ones: neither its re-rank pool nor its output heap ever holds more than the ef candidates
  // of its beam, so neither ever drops one. The staging rows need no more.
  const std::uint64_t row_length = k < ef ? k : ef;
  fixed_slice<result_entry> rows;
  if (error e = rows.allocate(nq * row_length); e != error::none) return e;

  const std::uint64_t workers = batch_worker_count(threads, nq);
  growable_list<search_context> contexts;
  if (error e = make_contexts(contexts, index, workers, ef); e != error::none) return e;

  std::uint64_t block_values;
  if (!checked_multiply(workers, rotation_block * dim, block_values)) {
    return error::out_of_memory;
  }
  fixed_slice<float> rotated_blocks;
  if (error e = rotated_blocks.allocate(block_values); e != error::none) return e;
  fixed_slice<batch_search_task> tasks;
  if (error e = tasks.allocate(workers); e != error::none) return e;
  for (std::uint64_t w = 0; w < workers; ++w) {
    tasks[w] = {.index = &index,
                .context = &contexts[w],
                .queries = queries,
                .query_count = nq,
                .first_query = w,
                .stride = workers,
                .row_length = row_length,
                .rows = rows.data() + staging_row(w, nq, workers) * row_length,
                .counts = out.counts,
                .rotated_block = rotated_blocks.data() + w * rotation_block * dim,
                .thread = {}};
  }

  if (error e = run_tasks(tasks); e != error::none) return e;
  copy_out(rows, nq, workers, row_length, k, out);
  return error::none;
}

}  // namespace nembra
