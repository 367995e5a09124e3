// Adding many vectors in one call. The costly part of each item (rotation, encoding, routing
// code and, for nearly every item, the search for its graph neighbours) only reads the index,
// so it is done for a whole chunk of items at once, on worker threads when the caller asks for
// them, against the graph as it stood when the chunk began. The calling thread then commits
// the chunk's items one by one in input order, each with its own neighbour lists; the
// back-links they give their neighbours follow, on the same threads, each thread serving its
// own share of the neighbours in input order. A chunk never holds more items than the graph
// has nodes, so the graph at most doubles between a plan and its commit.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/list.h"
#include "graph/graph_insert.h"
#include "graph/graph_storage.h"
#include "index/index_record.h"
#include "index/rotation.h"

namespace nembra {

// Most items of one chunk; the chunk buffers have room for this many.
inline constexpr std::uint64_t batch_chunk_limit = 1024;

// Plans cover layers 0 to plan_level_limit - 1; an item drawn at this level or above is linked
// by graph_insert when it is committed.
inline constexpr std::uint64_t plan_level_limit = 4;

// The graph links of one chunk item, found against the graph of the chunk's start.
struct insertion_plan {
  std::uint64_t node_level;  // 0 in a plan that was not made
  // Row l: the item's neighbours on layer l, in the order select_neighbors chose them; only
  // the first neighbor_counts[l] entries are meaningful.
  std::uint64_t neighbors[plan_level_limit][max_degree];
  std::uint32_t neighbor_counts[plan_level_limit];  // 0 above node_level
  bool valid;  // false: the plan is all zero and graph_insert links the item
};

// The working storage of a chunk, allocated once per call with room for batch_chunk_limit
// items and reused by every chunk; item i of the current chunk uses entry i of each.
struct batch_chunk_buffers {
  fixed_slice<float> rotated_vectors;      // dim values per item
  fixed_slice<vector_record> records;      // the encoded record, its id set
  fixed_slice<routing_code> codes;         // the routing code
  fixed_slice<std::uint64_t> node_levels;  // drawn by the calling thread before preparation
  fixed_slice<insertion_plan> plans;
};

// Allocates each of the five buffers with room for `items` items, in field order. Fails with
// out_of_memory, also when a size cannot be represented; what was allocated stays with
// `buffers`, which frees it.
error allocate_chunk_buffers(batch_chunk_buffers& buffers,
                             std::uint64_t items = batch_chunk_limit);

// What every preparing thread of one chunk shares.
struct batch_add_task {
  const index_record* index;
  batch_chunk_buffers* buffers;
  const float* vectors;        // the caller's vectors from the chunk's first item, dim each
  const std::uint64_t* ids;    // the caller's ids from the chunk's first item
  std::uint64_t item_count;    // items in the chunk
  std::uint64_t thread_count;  // preparing threads, also the stride of each one's items
  std::uint64_t first_slot;    // the slot the chunk's first item will take
};

// The number of items of the next chunk: min(max(node_count, 1), remaining,
// batch_chunk_limit).
std::uint64_t batch_chunk_size(std::uint64_t node_count, std::uint64_t remaining);

// Items of one preparing thread whose rotations, and projections in a build that has one, are
// formed together, so that each row of the matrices is read once for all of them: a thread
// that projected its items one by one would read the whole 1 MiB projection for every item.
inline constexpr std::uint64_t preparation_block =
    has_projection && rotation_block < 8 ? 8 : rotation_block;

// Values of a preparing thread's projection buffer: routing_bits for each item of a block in a
// build with a projection, none otherwise.
inline constexpr std::uint64_t projection_buffer_values =
    has_projection ? preparation_block * routing_bits : 0;

// Prepares chunk items thread_index, thread_index + thread_count, ... below item_count, in
// ascending order: rotated vector and, in a build with a projection, the projection (up to
// preparation_block items together, the projections into `projection_buffer`, which holds
// projection_buffer_values; it is ignored otherwise), then record, routing code and plan. A
// plan is made when the graph is not empty and the item's node level is at most the top layer
// and below plan_level_limit; otherwise the item's plan is all zero. Writes only these items'
// entries, `scratch` and `projection_buffer`, and reads the index only, so threads with
// distinct thread_index values may run it at once. The node levels must be drawn and the
// scratch must serve node_count + 1 slots and ef_construction beam entries. Allocates nothing
// and cannot fail.
void prepare_batch_items(const batch_add_task& task, std::uint64_t thread_index,
                         graph_search_scratch& scratch, float* projection_buffer);

// A test seam: prepared(context, first_item, item_count, buffers) is called after each chunk
// of a batch is prepared and before it is committed.
struct chunk_observer {
  void (*prepared)(void* context, std::uint64_t first_item, std::uint64_t item_count,
                   const batch_chunk_buffers& buffers);
  void* context;
};

// Seams for tests; the exported call uses the defaults.
struct batch_seams {
  const chunk_observer* observer = nullptr;  // sees each chunk once it is prepared
};

// Adds `count` vectors (`vectors` holds count * dim values in the caller's space) under `ids`,
// preparing each chunk on up to `threads` worker threads and making its back-links on as many
// threads, the calling thread among them (0 and 1: the calling thread alone; a chunk of n
// items uses at most n threads). The index that results does not depend on `threads`.
// - duplicate_id when an id is live or occurs twice in `ids`, tested before anything changes:
//   nothing has changed then, not even level_rng.
// - out_of_memory or thread_start on a failure: the items committed before it stay, with their
//   back-links, the failing item leaves nothing behind (the next addition takes its slot), and
//   of the rest only the level_rng draws of the chunk that failed and grown capacities remain.
//   out_of_memory also when `threads` is so large that arrays of one entry per thread could
//   not be sized in 64 bits (2^52 or more in a build with a projection), even for count 0.
//   Below that, `threads` is first clamped to min(count, batch_chunk_limit) (at least 1), the
//   most that can have work, and nothing is sized for more. A worker for back-links that
//   cannot be started is no failure: the calling thread makes its share.
// The caller's arrays are read during the call only; everything the call allocates is freed
// before it returns. The seams change how the work is done, never the index that results.
error index_add_batch(index_record& index, const std::uint64_t* ids, const float* vectors,
                      std::uint64_t count, std::uint64_t threads, const batch_seams& seams = {});

}  // namespace nembra
