// Batch insertion: chunk sizes, the independence of the result from the thread count, one-item
// batches against single additions, which items are planned and how they are linked, refused
// ids, and failures at every allocation and every worker start.
#include "index/batch_insertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "graph_invariants.h"
#include "index/insertion.h"
#include "index/rotation.h"
#include "index/routing_code_compute.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"

namespace nembra {
namespace {

using test::fault;

// Ids and vectors (dim values each, back to back) of a batch.
struct batch_input {
  std::vector<std::uint64_t> ids;
  std::vector<float> vectors;

  std::uint64_t count() const { return ids.size(); }
  // Items [first, first + n) as a batch of their own.
  batch_input part(std::uint64_t first, std::uint64_t n) const {
    return {{ids.begin() + first, ids.begin() + first + n},
            {vectors.begin() + first * dim, vectors.begin() + (first + n) * dim}};
  }
};

// `count` vectors around a few centres, every fifth an exact copy of an earlier one so that
// routing codes repeat and Hamming ties are frequent; ids first_id, first_id + 7, ...
batch_input make_input(std::uint64_t count, std::uint64_t seed, std::uint64_t first_id = 1) {
  std::mt19937_64 random(seed);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 6; ++c) centres.push_back(test::gaussian_vector(random));
  std::normal_distribution<float> noise(0.0f, 0.4f);
  batch_input input;
  for (std::uint64_t i = 0; i < count; ++i) {
    input.ids.push_back(first_id + 7 * i);
    if (i % 5 == 4) {
      const std::uint64_t copied = random() % i;
      for (std::uint64_t j = 0; j < dim; ++j) {
        input.vectors.push_back(input.vectors[copied * dim + j]);
      }
      continue;
    }
    const std::vector<float>& centre = centres[random() % centres.size()];
    for (float value : centre) input.vectors.push_back(value + noise(random));
  }
  return input;
}

// make_input with, in addition, every third vector a near copy of an earlier one: many items
// crowd onto the same few neighbours, whose lists fill early and change often.
batch_input make_crowded_input(std::uint64_t count, std::uint64_t seed) {
  batch_input input = make_input(count, seed);
  std::mt19937_64 random(seed + 1);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  for (std::uint64_t i = 3; i < count; i += 3) {
    const std::uint64_t copied = random() % i;
    for (std::uint64_t j = 0; j < dim; ++j) {
      input.vectors[i * dim + j] = input.vectors[copied * dim + j] + jitter(random);
    }
  }
  return input;
}

std::int32_t add_batch(nembra_index* handle, const batch_input& input, std::uint64_t threads) {
  return nembra_index_add_batch(handle, input.ids.data(), input.vectors.data(), input.count(),
                                threads);
}

// A new index holding `input`, added by one batch.
test::owned_index index_holding(const batch_input& input, std::uint64_t threads = 4) {
  test::owned_index handle = test::new_index();
  EXPECT_EQ(add_batch(handle.get(), input, threads), nembra_status_ok);
  return handle;
}

// Everything an index holds that the thread count must not change: what a search or a save
// sees, the level stream and the memory count.
struct full_state {
  test::index_snapshot snapshot;
  xoshiro256pp level_rng;
  std::uint64_t memory_bytes;

  bool operator==(const full_state&) const = default;
};

full_state state_of(const nembra_index* handle) {
  const index_record& index = record_of(handle);
  return {test::snapshot_of(index), index.graph.level_rng, nembra_index_memory_bytes(handle)};
}

// A level_rng state whose next node level is `level` (0 to 10). Its first output has the top
// bit set and the fraction 1 - 2^(-5 level), so 1 - u = 2^(-5 level - 1) and the level is
// trunc(level + 0.2). xoshiro256++ outputs rotl(s0 + s3, 23) + s0, which is that output when
// s0 is 0 and s3 is the output rotated right by 23.
xoshiro256pp stream_drawing_level(std::uint64_t level) {
  const std::uint64_t fraction = (std::uint64_t{1} << 52) - (std::uint64_t{1} << (52 - 5 * level));
  const std::uint64_t output = (std::uint64_t{1} << 63) | fraction;
  const xoshiro256pp state = {
      {0, 0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, (output >> 23) | (output << 41)}};
  xoshiro256pp check = state;
  EXPECT_EQ(draw_node_level(check), level);
  return state;
}

xoshiro256pp after_draws(xoshiro256pp rng, std::uint64_t draws) {
  for (std::uint64_t i = 0; i < draws; ++i) static_cast<void>(draw_node_level(rng));
  return rng;
}

// What the observer saw of each chunk of a batch.
struct chunk_seen {
  std::uint64_t first_item;
  std::vector<std::uint64_t> levels;
  std::vector<bool> planned;
};

struct chunk_log {
  std::vector<chunk_seen> chunks;

  static void record(void* context, std::uint64_t first_item, std::uint64_t item_count,
                     const batch_chunk_buffers& buffers) {
    chunk_seen seen{first_item, {}, {}};
    for (std::uint64_t i = 0; i < item_count; ++i) {
      seen.levels.push_back(buffers.node_levels[i]);
      seen.planned.push_back(buffers.plans[i].valid == 1);
    }
    static_cast<chunk_log*>(context)->chunks.push_back(seen);
  }
  chunk_observer observer() { return {&chunk_log::record, this}; }

  std::vector<std::uint64_t> sizes() const {
    std::vector<std::uint64_t> sizes;
    for (const chunk_seen& chunk : chunks) sizes.push_back(chunk.levels.size());
    return sizes;
  }
  // Number of batch items drawn for up to the end of the chunk that holds item `item`.
  std::uint64_t draws_through_chunk_of(std::uint64_t item) const {
    for (const chunk_seen& chunk : chunks) {
      const std::uint64_t end = chunk.first_item + chunk.levels.size();
      if (item < end) return end;
    }
    return 0;
  }
};

// The batch through the internal entry, its chunks recorded.
error add_batch_observed(nembra_index* handle, const batch_input& input, std::uint64_t threads,
                         chunk_log& log) {
  const chunk_observer observer = log.observer();
  return index_add_batch(record_of(handle), input.ids.data(), input.vectors.data(), input.count(),
                         threads, {.observer = &observer});
}

TEST(BatchChunkSize, IsTheNodeCountAtLeastOneAtMostTheRemainderAndTheLimit) {
  struct chunk_case {
    std::uint64_t node_count, remaining, size;
  };
  const chunk_case cases[] = {
      {0, 3, 1},       {1, 2, 1},          {2, 1, 1},          {2, 5, 2},         {100, 10, 10},
      {100, 500, 100}, {1023, 5000, 1023}, {1024, 5000, 1024}, {10000, 904, 904}, {5, 0, 0},
  };
  for (const chunk_case& c : cases) {
    EXPECT_EQ(batch_chunk_size(c.node_count, c.remaining), c.size)
        << c.node_count << " nodes, " << c.remaining << " remaining";
  }
  // 5000 items on 10000 nodes, each chunk committed before the next is sized.
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t nodes = 10000, remaining = 5000; remaining > 0;) {
    sizes.push_back(batch_chunk_size(nodes, remaining));
    nodes += sizes.back();
    remaining -= sizes.back();
  }
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{1024, 1024, 1024, 1024, 904}));
}

TEST(IndexAddBatch, ChunksDoubleFromOneOnAnEmptyIndexUpToTheLimit) {
  const batch_input input = make_input(2100, 1);
  test::owned_index handle = test::new_index();
  chunk_log log;
  ASSERT_EQ(add_batch_observed(handle.get(), input, 8, log), error::none);
  std::vector<std::uint64_t> expected = {1};
  for (std::uint64_t size = 1; size <= 512; size *= 2) expected.push_back(size);
  expected.push_back(1024);
  expected.push_back(2100 - 2048);
  EXPECT_EQ(log.sizes(), expected);
  EXPECT_EQ(nembra_index_len(handle.get()), 2100u);
  EXPECT_EQ(test::first_broken_invariant(record_of(handle.get()).graph), "");

  // Ten items on an index of 100 nodes form one chunk.
  const batch_input more = make_input(10, 2, 100000);
  test::owned_index hundred = index_holding(input.part(0, 100));
  chunk_log ten;
  ASSERT_EQ(add_batch_observed(hundred.get(), more, 8, ten), error::none);
  EXPECT_EQ(ten.sizes(), (std::vector<std::uint64_t>{10}));
}

// From an empty index, through chunks whose items are linked by graph_insert (the first node,
// the nodes drawn above the top at slots 17, 31 and 113) and chunks of planned items (level 1
// at slots 81 and 96, and the level-0 items), in chunks 1, 1, 2, ..., 512 and a last one of 76.
TEST(IndexAddBatch, TheIndexDoesNotDependOnTheThreadCount) {
  const batch_input input = make_input(1100, 3);
  const test::scratch_directory directory;
  auto saved_file = [&](const nembra_index* handle) {
    const std::string path = directory.file("index");
    EXPECT_EQ(nembra_index_save(handle, path.c_str()), nembra_status_ok);
    return test::read_file(path);
  };
  test::owned_index reference = index_holding(input, 0);
  const full_state expected = state_of(reference.get());
  const test::bytes expected_file = saved_file(reference.get());
  ASSERT_FALSE(expected_file.empty());
  for (std::uint64_t threads : {1, 2, 8, 64}) {
    SCOPED_TRACE(threads);
    test::owned_index handle = index_holding(input, threads);
    EXPECT_TRUE(state_of(handle.get()) == expected);
    EXPECT_TRUE(saved_file(handle.get()) == expected_file);
  }
  const index_record& index = record_of(reference.get());
  EXPECT_EQ(test::first_broken_invariant(index.graph), "");
  EXPECT_EQ(index.graph.layer_count(), 3u);

  // Records, stored copies, levels and ids are those of single additions of the same vectors;
  // only the graph's links may differ.
  test::owned_index single = test::new_index();
  for (std::uint64_t i = 0; i < input.count(); ++i) {
    ASSERT_EQ(nembra_index_add(single.get(), input.ids[i], input.vectors.data() + i * dim), 0);
  }
  const test::index_snapshot batched = test::snapshot_of(index);
  const test::index_snapshot one_by_one = test::snapshot_of(record_of(single.get()));
  EXPECT_EQ(batched.of(&index_record::records), one_by_one.of(&index_record::records));
  EXPECT_EQ(batched.of(&index_record::int8_vectors), one_by_one.of(&index_record::int8_vectors));
  EXPECT_EQ(batched.of(&index_record::int8_scales), one_by_one.of(&index_record::int8_scales));
  EXPECT_EQ(batched.of(&index_record::id_map), one_by_one.of(&index_record::id_map));
  EXPECT_EQ(batched.live_count, one_by_one.live_count);
  EXPECT_EQ(index.graph.level_rng, record_of(single.get()).graph.level_rng);
  for (std::uint64_t slot = 0; slot < input.count(); ++slot) {
    ASSERT_EQ(test::level_of(index.graph, slot),
              test::level_of(record_of(single.get()).graph, slot))
        << slot;
  }
  EXPECT_EQ(index.graph.entry_point, record_of(single.get()).graph.entry_point);
}

// A thread count beyond the work is clamped before anything is sized: ten items on 10^7 or
// 2^51 threads make the index one thread makes, at the cost of ten threads, and so does an
// empty batch; per-thread arrays were once sized for the number asked, which took seconds and
// gigabytes for 10^7 and failed from about 10^9. Only a count whose per-thread arrays could
// not be sized at all (2^62) is still refused.
TEST(IndexAddBatch, ThreadCountsBeyondTheWorkAreClampedBeforeAnythingIsSized) {
  test::fault_scope faults;
  const batch_input input = make_input(110, 21);
  const batch_input base = input.part(0, 100);
  const batch_input ten = input.part(100, 10);
  test::owned_index reference = index_holding(base);
  ASSERT_EQ(add_batch(reference.get(), ten, 1), nembra_status_ok);
  const full_state expected = state_of(reference.get());
  for (const std::uint64_t threads :
       {std::uint64_t{10}, std::uint64_t{10000000}, std::uint64_t{1} << 40,
        (std::uint64_t{1} << 51) - 1}) {
    SCOPED_TRACE(threads);
    test::owned_index handle = index_holding(base);
    const full_state before = state_of(handle.get());
    EXPECT_EQ(nembra_index_add_batch(handle.get(), nullptr, nullptr, 0, threads),
              nembra_status_ok);
    EXPECT_TRUE(state_of(handle.get()) == before);
    test::fail_nth(fault::thread_start, 0);  // counts from here
    ASSERT_EQ(add_batch(handle.get(), ten, threads), nembra_status_ok);
    EXPECT_LE(test::calls(fault::thread_start), 2 * ten.count());  // preparers and back-links
    EXPECT_TRUE(state_of(handle.get()) == expected);
  }
  test::owned_index handle = index_holding(base);
  EXPECT_EQ(add_batch(handle.get(), ten, std::uint64_t{1} << 62), nembra_status_failed);
  EXPECT_EQ(nembra_index_len(handle.get()), base.count());
}

// The back-links of a chunk are made by several threads, each serving its own neighbours, so
// an index built that way must hold the bytes of one whose back-links were all made in input
// order by one thread. Two calls, the second with a full chunk, on clustered data with near
// copies: lists are full, so most back-links choose a list anew, many neighbours take
// back-links from several items of one chunk, and distances tie.
TEST(IndexAddBatch, BackLinksMadeOnSeveralThreadsLeaveTheSavedFileOfOneThread) {
  // 2600 items: chunks 1, 1, 2, ..., 512, 476, then 1024, 76. The slowest builds take 1300.
  const std::uint64_t count = dim >= 1536 ? 1300 : 2600;
  const std::uint64_t first_call = count * 15 / 26;
  const batch_input input = make_crowded_input(count, 12);
  const test::scratch_directory directory;
  auto build = [&](std::uint64_t threads) {
    test::owned_index handle = test::new_index();
    for (const batch_input& part :
         {input.part(0, first_call), input.part(first_call, count - first_call)}) {
      EXPECT_EQ(add_batch(handle.get(), part, threads), nembra_status_ok);
    }
    EXPECT_EQ(test::first_broken_invariant(record_of(handle.get()).graph), "");
    const std::string path = directory.file("index");
    EXPECT_EQ(nembra_index_save(handle.get(), path.c_str()), nembra_status_ok);
    return test::read_file(path);
  };

  const test::bytes expected = build(1);
  for (std::uint64_t threads : {4, 7}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(build(threads) == expected);
  }
}

// The insert scratch's share of the memory count.
std::uint64_t insert_scratch_bytes(const nembra_index* handle) {
  const graph_search_scratch& scratch = record_of(handle).graph.insert_scratch;
  return 8 * scratch.visited.word_count() +
         sizeof(candidate_entry) * (scratch.candidate_buffer.length() + scratch.beam_buffer.length());
}

// A one-item batch is one chunk: its plan saw the graph that graph_insert would see, so it
// gets the same links, and everything else is what a single addition gives.
TEST(IndexAddBatch, AOneItemBatchEqualsASingleAddition) {
  const batch_input base = make_input(200, 4);  // levels up to 2 (slot 113)
  const batch_input item = make_input(1, 5, 900000);
  struct one_item_case {
    const char* name;
    std::uint64_t base_items;
    std::int64_t level;  // -1: the level the stream gives
    bool planned;
  };
  const one_item_case cases[] = {
      {"into an empty index", 0, -1, false},      {"at the drawn level", 200, -1, true},
      {"at the top layer", 200, 2, true},         {"above the top layer", 200, 3, false},
      {"far above the top layer", 200, 7, false},
  };
  for (const one_item_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::owned_index single = index_holding(base.part(0, c.base_items));
    test::owned_index batched = index_holding(base.part(0, c.base_items));
    if (c.level >= 0) {
      record_of(single.get()).graph.level_rng = stream_drawing_level(c.level);
      record_of(batched.get()).graph.level_rng = stream_drawing_level(c.level);
    }
    ASSERT_EQ(nembra_index_add(single.get(), item.ids[0], item.vectors.data()), 0);
    chunk_log log;
    ASSERT_EQ(add_batch_observed(batched.get(), item, 8, log), error::none);
    ASSERT_EQ(log.chunks.size(), 1u);
    EXPECT_EQ(log.chunks[0].planned[0], c.planned);
    // Every list has the same capacity too; only graph_insert grows the insert scratch.
    full_state expected = state_of(single.get());
    expected.memory_bytes -= insert_scratch_bytes(single.get());
    full_state found = state_of(batched.get());
    found.memory_bytes -= insert_scratch_bytes(batched.get());
    EXPECT_TRUE(found == expected);
  }
}

// A graph of 40 nodes whose slot 0 is on layers 0 to 5 and the entry point; the others at the
// levels the stream gives after it.
test::owned_index index_with_top_five(const batch_input& input) {
  test::owned_index handle = test::new_index();
  record_of(handle.get()).graph.level_rng = stream_drawing_level(5);
  EXPECT_EQ(add_batch(handle.get(), input.part(0, 40), 1), nembra_status_ok);
  EXPECT_EQ(record_of(handle.get()).graph.layer_count(), 6u);
  return handle;
}

// The batch as its chunks would be committed one item after the other on the calling thread,
// each planned item giving its back-links right after its own lists are set, and an item
// without a plan linked whole by graph_insert: the same level draws, chunks and preparation.
void add_batch_one_by_one(nembra_index* handle, const batch_input& input) {
  index_record& index = record_of(handle);
  routing_graph& graph = index.graph;
  batch_chunk_buffers buffers;
  ASSERT_EQ(allocate_chunk_buffers(buffers), error::none);
  graph_search_scratch scratch;
  std::vector<float> projection(projection_buffer_values);
  for (std::uint64_t done = 0; done < input.count();) {
    const std::uint64_t chunk = batch_chunk_size(graph.node_count, input.count() - done);
    for (std::uint64_t i = 0; i < chunk; ++i) {
      buffers.node_levels[i] = draw_node_level(graph.level_rng);
    }
    ASSERT_EQ(graph_scratch_ensure_capacity(scratch, graph.node_count + 1, graph.ef_construction),
              error::none);
    const batch_add_task task{&index, &buffers, input.vectors.data() + done * dim,
                              input.ids.data() + done, chunk, 1, index.slot_count()};
    prepare_batch_items(task, 0, scratch, projection.data());
    for (std::uint64_t i = 0; i < chunk; ++i) {
      const insertion_plan& plan = buffers.plans[i];
      open_slot opened;
      ASSERT_EQ(open_next_slot(index, buffers.records[i], buffers.rotated_vectors.data() + i * dim,
                               opened),
                error::none);
      const error linked = complete_addition(index, input.ids[done + i], opened, [&] {
        if (plan.valid == 0) {
          return graph_insert(graph, opened.slot, buffers.codes[i], buffers.node_levels[i]);
        }
        if (error e = graph_make_room_for_node(graph, opened.slot, plan.node_level);
            e != error::none) {
          return e;
        }
        for (std::uint64_t l = 0; l <= plan.node_level; ++l) {
          append_linked_node(graph.layers[l], new_graph_node(opened.slot), buffers.codes[i],
                             plan.neighbors[l], plan.neighbor_counts[l]);
        }
        graph.node_count += 1;
        return error::none;
      });
      ASSERT_EQ(linked, error::none);
    }
    done += chunk;
  }
  graph_scratch_release(scratch);
}

// A level stream whose draw `position` (counting from 0) is the first of level 4 or more, so
// that the item of a chunk at that position gets no plan even below the top layer.
xoshiro256pp stream_with_first_high_level_at(std::uint64_t position) {
  xoshiro256pp rng = level_rng_initial_state;
  std::uint64_t first_high = 0;
  while (draw_node_level(rng) < plan_level_limit) ++first_high;
  EXPECT_GE(first_high, position);
  return after_draws(level_rng_initial_state, first_high - position);
}

// The back-links of a chunk's planned items, made after the items are appended and shared out
// by neighbour over the threads, leave the index that committing the items one after the other
// makes. Items without a plan lie in the middle of chunks, where graph_insert searches lists
// that the back-links of the items before it have changed and gives back-links to those items
// itself: nodes drawn above the top layer on an index that starts empty, and a node at level 4
// below the top of an index whose top is 5. Crowded data fills the lists, so most back-links
// choose a list anew.
TEST(IndexAddBatch, BackLinksMadeAfterTheAppendsLeaveTheIndexOfOneByOneCommits) {
  const batch_input input = make_crowded_input(640, 13);
  struct one_by_one_case {
    const char* name;
    std::uint64_t base_items;  // 0: an empty index; 40: top layer 5
    std::uint64_t batch_items;
    std::int64_t high_level_at;  // the chunk position of a level-4 draw; -1: the stream's own
  };
  const one_by_one_case cases[] = {
      {"levels above the top, from an empty index", 0, 600, -1},
      {"level 4 below the top, in a chunk of 40", 40, 40, 23},
  };
  for (const one_by_one_case& c : cases) {
    SCOPED_TRACE(c.name);
    const batch_input batch = input.part(c.base_items, c.batch_items);
    auto start = [&] {
      test::owned_index handle = c.base_items == 0 ? test::new_index() : index_with_top_five(input);
      if (c.high_level_at >= 0) {
        record_of(handle.get()).graph.level_rng = stream_with_first_high_level_at(c.high_level_at);
      }
      return handle;
    };
    test::owned_index model = start();
    ASSERT_NO_FATAL_FAILURE(add_batch_one_by_one(model.get(), batch));
    const full_state expected = state_of(model.get());
    ASSERT_EQ(test::first_broken_invariant(record_of(model.get()).graph), "");

    for (std::uint64_t threads : {1, 5}) {
      SCOPED_TRACE(threads);
      test::owned_index handle = start();
      chunk_log log;
      ASSERT_EQ(add_batch_observed(handle.get(), batch, threads, log), error::none);
      EXPECT_TRUE(state_of(handle.get()) == expected);
      std::uint64_t unplanned_inside = 0;  // items without a plan after the first of a chunk
      for (const chunk_seen& chunk : log.chunks) {
        unplanned_inside += std::count(chunk.planned.begin() + 1, chunk.planned.end(), false);
      }
      EXPECT_GT(unplanned_inside, 0u);
      if (c.high_level_at >= 0) {
        ASSERT_EQ(log.sizes(), (std::vector<std::uint64_t>{40}));
        EXPECT_EQ(log.chunks[0].levels[c.high_level_at], 4u);
      }
    }
  }
}

TEST(PrepareBatchItems, PlansItemsUpToTheTopLayerAndBelowLevelFour) {
  test::fault_scope faults;
  const batch_input input = make_input(48, 6);
  test::owned_index handle = index_with_top_five(input);
  const index_record& index = record_of(handle.get());
  // Thread 1 of 3 takes items 1, 4 and 7: the highest level planned, the lowest not, and 0.
  const std::uint64_t levels[] = {0, 3, 1, 2, 4, 6, 5, 0};

  batch_chunk_buffers buffers;
  ASSERT_EQ(allocate_chunk_buffers(buffers, 8), error::none);
  std::copy(std::begin(levels), std::end(levels), buffers.node_levels.begin());
  std::memset(buffers.plans.data(), 0xa5, 8 * sizeof(insertion_plan));
  std::memset(buffers.rotated_vectors.data(), 0xa5, 8 * dim * sizeof(float));
  graph_search_scratch scratch;
  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, index.graph.node_count + 1,
                                          index.graph.ef_construction),
            error::none);
  std::vector<float> projection(projection_buffer_values);
  // Thread 1 of 3 prepares items 1, 4 and 7 only.
  const batch_add_task task{
      &index, &buffers, input.vectors.data() + 40 * dim, input.ids.data() + 40, 8, 3, 40};
  test::fail_nth(fault::allocation, 0);  // counts from here
  prepare_batch_items(task, 1, scratch, projection.data());
  EXPECT_EQ(test::calls(fault::allocation), 0u);  // workers allocate nothing
  // The other items' plans are left alone, every byte (a bool holding 0xa5 is not read as one).
  insertion_plan untouched;
  std::memset(&untouched, 0xa5, sizeof untouched);
  for (std::uint64_t e : {0, 2, 3, 5, 6}) {
    EXPECT_EQ(std::memcmp(&buffers.plans[e], &untouched, sizeof untouched), 0) << e;
  }
  EXPECT_EQ(buffers.records[4].id, input.ids[44]);
  // The thread's items are rotated together (in the larger builds), each into its own entry,
  // bit for bit as alone; the other items' entries are left alone.
  std::vector<float> alone(dim);
  for (std::uint64_t e = 0; e < 8; ++e) {
    const float* rotated = buffers.rotated_vectors.data() + e * dim;
    if (e % 3 == 1) {
      rotate_vector(index, input.vectors.data() + (40 + e) * dim, alone.data());
      EXPECT_EQ(std::memcmp(rotated, alone.data(), dim * sizeof(float)), 0) << e;
      // Its routing code is the one a single addition forms from the rotated vector alone,
      // though the thread's items are projected together in a build with a projection.
      std::vector<float> projected(routing_bits);
      const routing_code code =
          compute_routing_code(index.projection.data(), alone.data(), projected.data());
      EXPECT_EQ(std::memcmp(&buffers.codes[e], &code, sizeof code), 0) << e;
    } else {
      EXPECT_TRUE(std::all_of(rotated, rotated + dim, [](float value) {
        return std::bit_cast<std::uint32_t>(value) == 0xa5a5a5a5u;
      })) << e;
    }
  }

  for (std::uint64_t e : {1, 4, 7}) {
    SCOPED_TRACE(e);
    const insertion_plan& plan = buffers.plans[e];
    if (levels[e] >= 4) {
      const insertion_plan zero{};
      EXPECT_EQ(std::memcmp(&plan, &zero, sizeof plan), 0);
      continue;
    }
    EXPECT_EQ(plan.valid, 1);
    EXPECT_EQ(plan.node_level, levels[e]);
    for (std::uint64_t l = 0; l < plan_level_limit; ++l) {
      // Every layer up to the level holds slot 0 at least, so the beam finds a neighbour.
      EXPECT_EQ(plan.neighbor_counts[l] > 0, l <= levels[e]) << "layer " << l;
    }
  }

  // A level above the top layer, and any level on an empty graph, gets no plan.
  test::owned_index low = index_holding(input.part(0, 16));  // levels 0 only
  test::owned_index empty = test::new_index();
  for (const nembra_index* other : {static_cast<const nembra_index*>(low.get()),
                                    static_cast<const nembra_index*>(empty.get())}) {
    buffers.node_levels[0] = 1;
    buffers.node_levels[1] = 0;
    const batch_add_task other_task{&record_of(other), &buffers, input.vectors.data(),
                                    input.ids.data(), 2, 1, record_of(other).slot_count()};
    prepare_batch_items(other_task, 0, scratch, projection.data());
    EXPECT_EQ(buffers.plans[0].valid, 0);
    EXPECT_EQ(buffers.plans[1].valid, other == low.get() ? 1 : 0);
  }
}

// Items without a plan go through graph_insert: above the top they add layers and become the
// entry point. Planned items never change either.
TEST(IndexAddBatch, OnlyItemsWithoutAPlanAddLayersOrMoveTheEntryPoint) {
  const batch_input input = make_input(48, 7);
  struct routing_case {
    const char* name;
    std::uint64_t base_items;  // 40: layers 0 and 1; 16: layer 0; 0: layers 0 to 5, 40 nodes
    std::int64_t first_level;  // of the batch's first item; -1: the level the stream gives
  };
  const routing_case cases[] = {
      {"every item planned", 40, -1},
      {"level 4 below the top", 0, 4},
      {"above the top", 16, 2},
  };
  for (const routing_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::owned_index handle =
        c.base_items == 0 ? index_with_top_five(input) : index_holding(input.part(0, c.base_items));
    routing_graph& graph = record_of(handle.get()).graph;
    const std::uint64_t base_items = graph.node_count;
    if (c.first_level >= 0) graph.level_rng = stream_drawing_level(c.first_level);
    const std::uint64_t start_top = graph.layer_count() - 1;
    std::uint64_t expected_entry = graph.entry_point;
    std::uint64_t expected_top = start_top;

    chunk_log log;
    ASSERT_EQ(add_batch_observed(handle.get(), input.part(base_items, 8), 4, log), error::none);
    ASSERT_EQ(log.sizes(), (std::vector<std::uint64_t>{8}));
    const chunk_seen& chunk = log.chunks[0];
    for (std::uint64_t i = 0; i < 8; ++i) {
      const std::uint64_t level = chunk.levels[i];
      EXPECT_EQ(chunk.planned[i], level <= start_top && level < plan_level_limit) << "item " << i;
      if (level > expected_top) {
        expected_top = level;
        expected_entry = base_items + i;
      }
    }
    if (c.first_level >= 0) {
      EXPECT_FALSE(chunk.planned[0]);
    } else {
      EXPECT_EQ(std::count(chunk.planned.begin(), chunk.planned.end(), true), 8);
    }
    EXPECT_EQ(graph.entry_point, expected_entry);
    EXPECT_EQ(graph.layer_count(), expected_top + 1);
    for (std::uint64_t i = 0; i < 8; ++i) {
      EXPECT_EQ(test::level_of(graph, base_items + i), chunk.levels[i]) << "item " << i;
    }
    EXPECT_EQ(test::first_broken_invariant(graph), "");
  }
}

TEST(IndexAddBatch, RefusedIdsChangeNothing) {
  test::fault_scope faults;
  const batch_input base = make_input(20, 8);
  const batch_input fresh = make_input(6, 9, 500000);
  batch_input live_id = fresh;
  live_id.ids[3] = base.ids[11];
  batch_input repeated = fresh;
  repeated.ids[5] = repeated.ids[1];
  struct refused_case {
    const char* name;
    std::uint64_t base_items;
    const batch_input* batch;
  };
  const refused_case cases[] = {
      {"an id that is live", 20, &live_id},
      {"an id repeated in the batch", 20, &repeated},
      {"an id repeated in a batch into an empty index", 0, &repeated},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::owned_index handle = index_holding(base.part(0, c.base_items));
    const full_state before = state_of(handle.get());
    const std::int64_t blocks = test::live_blocks();
    for (std::uint64_t threads : {1, 4}) {
      EXPECT_EQ(add_batch(handle.get(), *c.batch, threads), nembra_status_duplicate_id);
    }
    EXPECT_TRUE(state_of(handle.get()) == before);
    EXPECT_EQ(test::live_blocks(), blocks);
  }
}

TEST(IndexAddBatch, AnEmptyBatchDrawsNothingAndARemovedIdComesBack) {
  test::fault_scope faults;
  const batch_input base = make_input(20, 10);
  test::owned_index handle = index_holding(base);
  const full_state before = state_of(handle.get());
  EXPECT_EQ(nembra_index_add_batch(handle.get(), nullptr, nullptr, 0, 8), nembra_status_ok);
  EXPECT_TRUE(state_of(handle.get()) == before);

  // The working buffers are made even for no items, so their failure is still reported, as
  // is a thread count whose per-thread arrays cannot be sized.
  test::fail_nth(fault::allocation, 1);
  EXPECT_EQ(nembra_index_add_batch(handle.get(), nullptr, nullptr, 0, 8), nembra_status_failed);
  test::fail_nth(fault::allocation, 0);
  EXPECT_EQ(nembra_index_add_batch(handle.get(), nullptr, nullptr, 0, std::uint64_t{1} << 62),
            nembra_status_failed);
  EXPECT_TRUE(state_of(handle.get()) == before);

  ASSERT_EQ(nembra_index_remove(handle.get(), base.ids[7]), nembra_status_ok);
  const batch_input again = {{base.ids[7], 424242},
                             {base.vectors.begin(), base.vectors.begin() + 2 * dim}};
  ASSERT_EQ(add_batch(handle.get(), again, 2), nembra_status_ok);
  const index_record& index = record_of(handle.get());
  EXPECT_EQ(*index.id_map.find(base.ids[7]), 20u);
  EXPECT_TRUE(index.deleted_slots.contains(7));
  EXPECT_EQ(nembra_index_len(handle.get()), 21u);
}

// Every call of one kind (allocation or worker start) of a batch of 60 items into an index of
// 12 fails in turn. The chunks are 12, 24 and 24 items, prepared on 3 workers; the lists, the
// id map and the layers grow at items in the middle of chunks. After each failure the index
// must be exactly what a clean batch of the items committed so far makes (the failing item
// leaves nothing behind), with the level draws of the chunk that failed made; the next
// addition takes the failing item's slot, the graph keeps its invariants and nothing leaks.
// A back-link worker that cannot be started is no failure: the batch ends as a clean one.
class BatchFailures : public ::testing::TestWithParam<fault> {};

TEST_P(BatchFailures, KeepTheItemsCommittedBeforeAndNothingOfTheRest) {
  test::fault_scope faults;
  const fault kind = GetParam();
  const std::uint64_t base_items = 12;
  const batch_input input = make_input(base_items + 60, 11);
  const batch_input base = input.part(0, base_items);
  const batch_input batch = input.part(base_items, 60);
  const std::uint64_t threads = 3;

  chunk_log clean;
  {
    test::owned_index handle = index_holding(base);
    ASSERT_EQ(add_batch_observed(handle.get(), batch, threads, clean), error::none);
  }
  ASSERT_EQ(clean.sizes(), (std::vector<std::uint64_t>{12, 24, 24}));
  const xoshiro256pp base_stream = record_of(index_holding(base).get()).graph.level_rng;
  std::map<std::uint64_t, full_state> committed_cleanly;  // by the number of items committed
  auto clean_state_after = [&](std::uint64_t committed) {
    if (committed_cleanly.count(committed) == 0) {
      test::owned_index handle = index_holding(base);
      EXPECT_EQ(add_batch(handle.get(), batch.part(0, committed), 1), nembra_status_ok);
      committed_cleanly.emplace(committed, state_of(handle.get()));
    }
    return committed_cleanly.at(committed);
  };

  const std::int64_t blocks_before = test::live_blocks();
  std::uint64_t at_chunk_starts = 0;
  std::uint64_t within_chunks = 0;
  std::uint64_t absorbed = 0;  // back-link worker starts that failed
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "call " << n);
    {
      test::owned_index handle = index_holding(base);
      const index_record& index = record_of(handle.get());
      test::fail_nth(kind, n);
      const std::int32_t status = add_batch(handle.get(), batch, threads);
      const bool failed = test::fired(kind);
      test::fail_nth(kind, 0);
      if (!failed || status == nembra_status_ok) {
        // A back-link worker that cannot be started leaves its share to the calling thread.
        ASSERT_EQ(status, nembra_status_ok);
        EXPECT_TRUE(kind == fault::thread_start || !failed);
        EXPECT_TRUE(state_of(handle.get()) == clean_state_after(60));
        if (!failed) break;
        ++absorbed;
      } else {
        ASSERT_EQ(status, nembra_status_failed);
        const std::uint64_t committed = nembra_index_len(handle.get()) - base_items;
        full_state expected = clean_state_after(committed);
        const xoshiro256pp drawn =
            after_draws(base_stream, clean.draws_through_chunk_of(committed));
        if (!(committed == 0 && index.graph.level_rng == base_stream)) {
          expected.level_rng = drawn;  // a failure before the first chunk draws nothing
        }
        full_state now = state_of(handle.get());
        now.memory_bytes = expected.memory_bytes;  // capacities that grew stay grown
        ASSERT_TRUE(now == expected) << committed << " items committed";
        ASSERT_EQ(test::first_broken_invariant(index.graph), "");
        const bool at_chunk_start =
            std::any_of(clean.chunks.begin(), clean.chunks.end(),
                        [&](const chunk_seen& chunk) { return chunk.first_item == committed; });
        ++(at_chunk_start ? at_chunk_starts : within_chunks);

        // The next addition takes the slot of the item that failed.
        const std::uint64_t new_id = 2;  // no id of the input
        ASSERT_EQ(nembra_index_add(handle.get(), new_id, batch.vectors.data()), nembra_status_ok);
        EXPECT_EQ(*index.id_map.find(new_id), base_items + committed);
        EXPECT_EQ(test::first_broken_invariant(index.graph), "");
      }
    }
    ASSERT_EQ(test::live_blocks(), blocks_before);
  }
  EXPECT_GT(at_chunk_starts, 0u);
  if (kind == fault::allocation) {
    EXPECT_GT(within_chunks, 0u);
  } else {
    EXPECT_GT(absorbed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(IndexAddBatch, BatchFailures,
                         ::testing::Values(fault::allocation, fault::thread_start),
                         [](const auto& info) {
                           return info.param == fault::allocation ? "Allocation" : "ThreadStart";
                         });

}  // namespace
}  // namespace nembra
