#include "index/batch_insertion.h"

#include <algorithm>

#include "base/hash_map.h"
#include "base/lane_dot.h"
#include "graph/graph_insert.h"
#include "index/insertion.h"
#include "index/rotation.h"
#include "index/routing_code_compute.h"
#include "platform/fan_out.h"
#include "platform/thread.h"

namespace nembra {

namespace {

// One worker's block on the heap: its task, its own items and working memory, and the thread
// record, which must stay in place until the worker is joined.
struct worker_block {
  batch_add_task task;
  std::uint64_t thread_index;
  graph_search_scratch* scratch;
  float* projection_buffer;
  platform::worker_thread thread;
};

// A running preparer's block: one entry, taken from the heap when the worker starts and
// released when it is joined.
using worker_block_slice = fixed_slice<worker_block, slice_memory::heap>;

}  // namespace

// A slice owns its block and points into none of its own bytes, so a list of them may hold it.
template <>
inline constexpr bool bytewise_relocatable<worker_block_slice> = true;

namespace {

// Consecutive slots whose nodes one back-link thread serves together. Nodes are smaller than
// two cache lines, so nodes of neighbouring slots share lines; served by different threads,
// such a line would travel between their caches at every change of either list.
constexpr std::uint64_t link_run = 64;

// The thread that serves the back-links to the node of `slot`, among owner_count.
std::uint64_t link_owner(std::uint64_t slot, std::uint64_t owner_count) {
  return slot / link_run % owner_count;
}

// The back-links of the committed chunk items first_item .. end_item - 1, all of them linked
// by their plans, shared out by neighbour: owner t serves the nodes whose slot lies in a run
// of link_run slots that link_owner gives to t.
struct link_task {
  routing_graph* graph;
  const insertion_plan* plans;  // the chunk's
  std::uint64_t first_slot;     // the slot of chunk item 0
  std::uint64_t first_item;
  std::uint64_t end_item;
  std::uint64_t owner_count;
};

// One back-link worker: its task and owner, and the thread record, which must stay in place
// until the worker is joined.
struct link_block {
  link_task task;
  std::uint64_t owner;
  platform::worker_thread thread;
};

// The per-thread working state of one call: one entry for each thread that can have work
// (usable_threads).
struct batch_threads {
  growable_list<graph_search_scratch> scratches;
  fixed_slice<float> projection_buffers;      // projection_buffer_values per thread
  growable_list<worker_block_slice> workers;  // the running preparers' blocks, for the join
  fixed_slice<link_block> linkers;            // the back-link workers' blocks (entry 0 unused)

  float* projection_buffer(std::uint64_t t) {
    return projection_buffers.empty() ? nullptr
                                      : projection_buffers.data() + t * projection_buffer_values;
  }
};

// error::duplicate_id when an id is live in the index or occurs twice in `ids`; reads the
// index only. The set of ids seen lives only during the test.
error check_new_ids(const index_record& index, const std::uint64_t* ids, std::uint64_t count) {
  u64_hash_map<std::uint8_t> seen;
  seen.set_secret(index.id_map.secret());  // the caller's ids, hashed as the index hashes them
  if (error e = seen.reserve(count); e != error::none) return e;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (index.id_map.find(ids[i]) != nullptr || seen.find(ids[i]) != nullptr) {
      return error::duplicate_id;
    }
    seen.put_with_room(ids[i], 0);  // reserved for `count` ids
  }
  return error::none;
}

// Whether arrays of one entry per thread for `threads` threads have byte sizes that fit in 64
// bits. A call asking for more threads fails, whatever it adds: its per-thread arrays could
// not even be sized.
bool per_thread_arrays_representable(std::uint64_t threads) {
  std::uint64_t bytes;
  const std::uint64_t projection_bytes = has_projection ? routing_bits * sizeof(float) : 0;
  return checked_multiply(threads, sizeof(graph_search_scratch), bytes) &&
         checked_multiply(threads, projection_bytes, bytes) &&
         checked_multiply(threads, sizeof(worker_block_slice), bytes) &&
         checked_multiply(threads, sizeof(link_block), bytes);
}

// The threads that can have work in a batch of `count` items: no more than a chunk's items,
// since a thread beyond them would prepare nothing and serve no back-link; at least one, the
// calling thread, whose working state is made even for no items.
std::uint64_t usable_threads(std::uint64_t threads, std::uint64_t count) {
  std::uint64_t most = count < batch_chunk_limit ? count : batch_chunk_limit;
  if (most == 0) most = 1;
  if (threads < 1) threads = 1;
  return threads < most ? threads : most;
}

// Sizes the per-thread arrays for `count` threads, the scratches empty. Fails with
// out_of_memory, also when an array's size does not fit in 64 bits.
error allocate_batch_threads(batch_threads& threads, std::uint64_t count) {
  if (error e = threads.scratches.reserve_exact(count); e != error::none) return e;
  for (std::uint64_t t = 0; t < count; ++t) {
    (void)threads.scratches.emplace_back();  // reserved: cannot fail
  }
  if constexpr (has_projection) {
    std::uint64_t values;
    if (!checked_multiply(count, projection_buffer_values, values)) return error::out_of_memory;
    if (error e = threads.projection_buffers.allocate(values); e != error::none) return e;
  }
  if (error e = threads.workers.reserve_exact(count); e != error::none) return e;
  for (std::uint64_t t = 0; t < count; ++t) {
    (void)threads.workers.emplace_back();  // reserved: cannot fail
  }
  return threads.linkers.allocate(count);
}

// The plan of an item with `code` at `level` against the graph as it stands (read only): the
// neighbours graph_insert would give it on layers 0 to level. Left all zero when graph_insert
// must link the item instead: the graph is empty, or the level lies above the top layer (the
// item will add layers and become the entry point) or at plan_level_limit or more.
void plan_links(const routing_graph& graph, const routing_code& code, std::uint64_t level,
                graph_search_scratch& scratch, insertion_plan& plan) {
  plan = {};
  if (graph.node_count == 0 || level >= graph.layer_count() || level >= plan_level_limit) {
    return;
  }
  search_neighbors_by_layer(
      graph, graph.layer_count() - 1, code, level, scratch,
      [&](std::uint64_t l, const std::uint64_t* neighbors, std::uint64_t count) {
        std::copy(neighbors, neighbors + count, plan.neighbors[l]);
        plan.neighbor_counts[l] = static_cast<std::uint32_t>(count);
      });
  plan.node_level = level;
  plan.valid = true;
}

// Everything of chunk item e after its rotation (already in rotated_vectors) and, in a build
// with a projection, its projection (the routing_bits values at `projected`): record, routing
// code and plan.
void prepare_rotated_item(const batch_add_task& task, std::uint64_t e,
                          graph_search_scratch& scratch, const float* projected) {
  const index_record& index = *task.index;
  batch_chunk_buffers& buffers = *task.buffers;
  const float* rotated = buffers.rotated_vectors.data() + e * dim;
  buffers.records[e] = encode_for_index(index, task.ids[e], rotated);
  buffers.codes[e] = routing_code_from_signs(has_projection ? projected : rotated);
  plan_links(index.graph, buffers.codes[e], buffers.node_levels[e], scratch, buffers.plans[e]);
}

void batch_add_worker(void* argument) {
  const worker_block& block = *static_cast<const worker_block*>(argument);
  prepare_batch_items(block.task, block.thread_index, *block.scratch, block.projection_buffer);
}

// Starts worker t of the task in a new heap block, which threads.workers[t] holds until the
// join. On failure nothing runs and nothing is held.
error start_preparer(const batch_add_task& task, std::uint64_t t, batch_threads& threads) {
  worker_block_slice& slice = threads.workers[t];
  if (error e = slice.allocate(1); e != error::none) return e;
  worker_block& block = slice[0];
  block = worker_block{
      task, t, &threads.scratches[t], threads.projection_buffer(t), platform::worker_thread{}};
  if (error e = platform::start_worker(block.thread, batch_add_worker, &block); e != error::none) {
    slice.release();
    return e;
  }
  return error::none;
}

// Prepares the chunk: on the calling thread alone when task.thread_count is 1, else on
// task.thread_count workers while the calling thread waits, every worker that was started
// joined, in start order, before it returns. Fails with out_of_memory or thread_start when a
// worker cannot be started; the chunk's buffers then hold nothing that may be committed.
error prepare_chunk(const batch_add_task& task, batch_threads& threads) {
  return platform::fan_out(
      task.thread_count, task.thread_count == 1, platform::start_failure::fail_call,
      [&](std::uint64_t t) { return start_preparer(task, t, threads); },
      [&](std::uint64_t t) {
        prepare_batch_items(task, t, threads.scratches[t], threads.projection_buffer(t));
      },
      [&](std::uint64_t t) {
        platform::join_worker(threads.workers[t][0].thread);
        threads.workers[t].release();
      });
}

// Links a committed item into the graph: by its plan, appending its node to layers 0 to its
// level with the planned neighbours but giving them no back-links yet, or whole by
// graph_insert when it has no plan. Fails with out_of_memory, leaving the graph as it was.
error link_item(routing_graph& graph, std::uint64_t slot, const routing_code& code,
                std::uint64_t level, const insertion_plan& plan) {
  if (!plan.valid) return graph_insert(graph, slot, code, level);
  // The plan's level is at most the top layer, so no layer is added and every growth happens
  // here, before the first change; the appends after it cannot fail.
  if (error e = graph_make_room_for_node(graph, slot, plan.node_level); e != error::none) {
    return e;
  }
  const graph_node node = new_graph_node(slot);
  for (std::uint64_t l = 0; l <= plan.node_level; ++l) {
    append_node_with_neighbors(graph.layers[l], node, code, plan.neighbors[l],
                               plan.neighbor_counts[l]);
  }
  graph.node_count += 1;
  return error::none;
}

// Commits chunk item i under the next slot, all or nothing, as a single addition does (a
// planned item without its back-links).
error commit_item(index_record& index, const batch_add_task& task, std::uint64_t i) {
  const batch_chunk_buffers& buffers = *task.buffers;
  open_slot opened;
  if (error e = open_next_slot(index, buffers.records[i], buffers.rotated_vectors.data() + i * dim,
                               opened);
      e != error::none) {
    return e;
  }
  return complete_addition(index, task.ids[i], opened, [&] {
    return link_item(index.graph, opened.slot, buffers.codes[i], buffers.node_levels[i],
                     buffers.plans[i]);
  });
}

// Gives the neighbours that `owner` serves their back-links from the task's items, in item
// order (within an item, layer by layer in list order). A neighbour's list then goes through
// the very back-links, in the very order, that committing the items one after the other gives
// it: each back-link reads only its own neighbour's list and the layer's codes, and the items'
// own lists are not among those changed, since the plans link to the chunk-start graph alone.
void link_owned_neighbors(const link_task& task, std::uint64_t owner) {
  back_link_queue links;
  for (std::uint64_t i = task.first_item; i < task.end_item; ++i) {
    const insertion_plan& plan = task.plans[i];
    for (std::uint64_t l = 0; l <= plan.node_level; ++l) {
      graph_layer& layer = task.graph->layers[l];
      for (std::uint32_t j = 0; j < plan.neighbor_counts[l]; ++j) {
        const std::uint64_t neighbor = plan.neighbors[l][j];
        if (link_owner(neighbor, task.owner_count) == owner) {
          links.push(layer, neighbor, task.first_slot + i);
        }
      }
    }
  }
}

void link_worker(void* argument) {
  const link_block& block = *static_cast<const link_block*>(argument);
  link_owned_neighbors(block.task, block.owner);
}

// Makes the task's back-links: owners 1 .. owner_count - 1 on workers, owner 0 on the calling
// thread, which also serves every owner whose worker could not be started. The back-links of
// a single item are not worth starting workers for: the calling thread makes them alone.
// Joins the workers in start order. Cannot fail.
void make_back_links(link_task task, batch_threads& threads) {
  if (task.first_item >= task.end_item) return;
  if (task.end_item - task.first_item == 1) task.owner_count = 1;
  (void)platform::fan_out(  // caller_runs_share: cannot fail
      task.owner_count, true, platform::start_failure::caller_runs_share,
      [&](std::uint64_t owner) {
        link_block& block = threads.linkers[owner];
        block = link_block{task, owner, platform::worker_thread{}};
        return platform::start_worker(block.thread, link_worker, &block);
      },
      [&](std::uint64_t owner) { link_owned_neighbors(task, owner); },
      [&](std::uint64_t owner) { platform::join_worker(threads.linkers[owner].thread); });
}

// Commits the chunk's items in input order, each all or nothing, and makes the back-links of
// the planned ones on task.thread_count threads. Before an item without a plan, whose
// graph_insert searches the graph, and at the end, the back-links of the items before it are
// made. Returns the first failure, once the items committed before it have their back-links.
error commit_chunk(index_record& index, const batch_add_task& task, batch_threads& threads) {
  link_task links{.graph = &index.graph,
                  .plans = task.buffers->plans.data(),
                  .first_slot = task.first_slot,
                  .first_item = 0,
                  .end_item = 0,
                  .owner_count = task.thread_count};
  error e = error::none;
  std::uint64_t i = 0;
  for (; i < task.item_count; ++i) {
    if (!links.plans[i].valid) {
      links.end_item = i;
      make_back_links(links, threads);
      links.first_item = i + 1;  // graph_insert gives the item's back-links itself
    }
    e = commit_item(index, task, i);
    if (e != error::none) break;
  }
  links.end_item = i;
  make_back_links(links, threads);
  return e;
}

}  // namespace

error allocate_chunk_buffers(batch_chunk_buffers& buffers, std::uint64_t items) {
  std::uint64_t values;
  if (!checked_multiply(items, dim, values)) return error::out_of_memory;
  error e = buffers.rotated_vectors.allocate(values);
  if (e == error::none) e = buffers.records.allocate(items);
  if (e == error::none) e = buffers.codes.allocate(items);
  if (e == error::none) e = buffers.node_levels.allocate(items);
  if (e == error::none) e = buffers.plans.allocate(items);
  return e;
}

std::uint64_t batch_chunk_size(std::uint64_t node_count, std::uint64_t remaining) {
  std::uint64_t size = node_count > 1 ? node_count : 1;
  if (size > remaining) size = remaining;
  return size < batch_chunk_limit ? size : batch_chunk_limit;
}

void prepare_batch_items(const batch_add_task& task, std::uint64_t thread_index,
                         graph_search_scratch& scratch, float* projection_buffer) {
  const std::uint64_t stride = task.thread_count;
  float* rotated = task.buffers->rotated_vectors.data();
  for (std::uint64_t e = thread_index; e < task.item_count;) {
    // The thread's next items e, e + stride, ... are rotated together, each into its own entry.
    const std::uint64_t left = (task.item_count - 1 - e) / stride + 1;
    const std::uint64_t block = left < preparation_block ? left : preparation_block;
    rotate_vectors(*task.index, task.vectors + e * dim, stride * dim, block, rotated + e * dim,
                   stride * dim);
    if constexpr (has_projection) {
      // Each row product by the lane rule, as compute_routing_code forms it for one vector.
      lane_matrix_vectors(task.index->projection.data(), routing_bits, dim, rotated + e * dim,
                          stride * dim, block, projection_buffer, routing_bits);
    }
    for (std::uint64_t b = 0; b < block; ++b, e += stride) {
      prepare_rotated_item(task, e, scratch,
                           has_projection ? projection_buffer + b * routing_bits : nullptr);
    }
  }
}

error index_add_batch(index_record& index, const std::uint64_t* ids, const float* vectors,
                      std::uint64_t count, std::uint64_t threads, const batch_seams& seams) {
  if (count > 0) {
    if (error e = check_new_ids(index, ids, count); e != error::none) return e;
  }
  if (!per_thread_arrays_representable(threads)) return error::out_of_memory;
  // Everything per thread is sized for the threads that can run, not for the number asked.
  const std::uint64_t thread_count = usable_threads(threads, count);
  batch_chunk_buffers buffers;
  batch_threads per_thread;
  if (error e = allocate_chunk_buffers(buffers); e != error::none) return e;
  if (error e = allocate_batch_threads(per_thread, thread_count); e != error::none) return e;

  routing_graph& graph = index.graph;
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t chunk = batch_chunk_size(graph.node_count, count - done);
    for (std::uint64_t i = 0; i < chunk; ++i) {
      buffers.node_levels[i] = draw_node_level(graph.level_rng);
    }
    // A thread whose first item lies beyond the chunk would prepare nothing: it is neither
    // started nor given a scratch.
    const std::uint64_t preparers = thread_count < chunk ? thread_count : chunk;
    for (std::uint64_t t = 0; t < preparers; ++t) {
      if (error e = graph_scratch_ensure_capacity(
              per_thread.scratches[t], graph.node_count + 1,
              beam_entries(graph.node_count + 1, graph.ef_construction));
          e != error::none) {
        return e;
      }
    }
    const batch_add_task task{.index = &index,
                              .buffers = &buffers,
                              .vectors = vectors + done * dim,
                              .ids = ids + done,
                              .item_count = chunk,
                              .thread_count = preparers,
                              .first_slot = index.slot_count()};
    if (error e = prepare_chunk(task, per_thread); e != error::none) return e;
    if (seams.observer != nullptr) {
      seams.observer->prepared(seams.observer->context, done, chunk, buffers);
    }
    if (error e = commit_chunk(index, task, per_thread); e != error::none) return e;
    done += chunk;
  }
  return error::none;
}

}  // namespace nembra
