// Fuzz target over parse_index_file: any bytes, read as a whole index file. A file that is
// refused must be refused without reading outside it and leave nothing behind, and a file that
// the loader's header test refuses must be one the parse refuses for the same reason; a file
// that loads must give an index that keeps every invariant of a loaded index (its graph's
// storage invariants, its counts, stores, id map and removed slots), that saves and loads again
// to the same bytes, and that takes searches and a further addition. The file's first bytes up
// to the largest image its header permits must parse as the whole file does. Built with libFuzzer
// (fuzz/CMakeLists.txt) or, for the corpus replay of the test build, with a plain main
// (replay_main.cpp). Built with NEMBRA_FUZZ_READER_ONLY, the target stops after the invariants:
// the reader alone, at many times the rate.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "graph_invariants.h"
#include "index/insertion.h"
#include "index/vector_store.h"
#include "persist/index_file_format.h"
#include "persist/index_parse.h"
#include "persist/index_serialize.h"
#include "search/knn_search.h"
#include "search/search_context.h"

namespace {

using namespace nembra;

#if defined(NEMBRA_FUZZ_READER_ONLY)
constexpr bool reader_only = true;
#else
constexpr bool reader_only = false;
#endif

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "parse_index_file fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

void require_invariants(const routing_graph& graph, const char* when) {
  const std::string broken = test::first_broken_invariant(graph);
  if (!broken.empty()) fail(when, broken);
}

// The loader reads a file past its header only when check_index_file_head passes it, and then
// no more than the image bound it gives, so the head test must never refuse a file that the
// parse accepts, and must refuse for the parse's reason; and a file cut to that bound must
// parse as it does whole.
void require_head_agrees(const std::uint8_t* data, std::size_t size, error parsed) {
  std::uint64_t bound = 0;
  const error early = check_index_file_head(data, size, bound);
  if (early != error::none) {
    if (early != parsed) fail("the header test refused for another reason");
    return;
  }
  if (bound < size && parse_index_file(data, bound).failure != parsed) {
    fail("the file cut to the header's image bound parses otherwise");
  }
}

// What every loaded index holds beside its graph: one graph node per slot, stores of the
// kind's exact length, statistics exactly when trained, ef_construction of at least 32,
// removed slots spanning every slot when any is removed, and an id map of exactly the live
// slots' ids (the later slot of a repeated id) that live_count counts with the repeats.
void require_loaded_index(const index_record& index) {
  const std::uint64_t slots = index.slot_count();
  if (index.graph.node_count != slots) fail("node_count is not the slot count");
  if (index.graph.ef_construction < ef_construction_floor) fail("ef_construction below 32");
  const std::uint64_t f32_wanted = index.storage_kind == storage_f32 ? slots * dim : 0;
  const std::uint64_t int8_wanted = index.storage_kind == storage_int8 ? slots * dim : 0;
  const std::uint64_t scales_wanted = index.storage_kind == storage_int8 ? slots : 0;
  if (index.storage_kind > storage_int8 || index.f32_vectors.length() != f32_wanted ||
      index.int8_vectors.length() != int8_wanted || index.int8_scales.length() != scales_wanted) {
    fail("a store does not hold exactly every slot of its kind");
  }
  const std::uint64_t statistics = index.trained_flag ? dim : 0;
  if (index.dim_mean.length() != statistics || index.dim_std.length() != statistics) {
    fail("the statistics do not match the trained flag");
  }
  const std::uint64_t bits = index.deleted_slots.bit_length();
  if (bits != 0 && bits != slots) fail("the removed slots do not span the slots");
  std::uint64_t live = 0;
  for (std::uint64_t s = 0; s < slots; ++s) {
    if (index.deleted_slots.contains(s)) continue;
    ++live;
    const std::uint64_t* mapped = index.id_map.find(index.records[s].id);
    if (mapped == nullptr || *mapped < s) fail("a live slot's id does not map to its last slot");
  }
  if (index.live_count != live) fail("live_count is not the number of live slots");
  index.id_map.for_each([&](std::uint64_t id, std::uint64_t slot) {
    if (slot >= slots || index.deleted_slots.contains(slot) || index.records[slot].id != id) {
      fail("the id map holds an entry that is not a live slot's");
    }
  });
}

// The image of a parsed index with the metadata strings it was read with.
byte_buffer image_of(const parse_result& parsed) {
  std::vector<metadata_string> strings;
  for (const metadata_view& view : parsed.value.metadata) {
    strings.push_back({parsed.value.metadata_bytes.data() + view.start, view.length});
  }
  result<byte_buffer> image = serialize_index(parsed.value.index, strings.data(), strings.size());
  if (!image.ok()) fail("serialize_index failed on a loaded index");
  return std::move(image.value);
}

// A loaded index saves to an image that loads again and saves to the same bytes: the first
// save normalises what a load does (trained byte, ef_construction floor, removed-slot order).
void require_stable_image(const parse_result& parsed) {
  const byte_buffer first = image_of(parsed);
  const parse_result again = parse_index_file(first.data(), first.length());
  if (again.failure != error::none) fail("a saved loaded index does not load");
  const byte_buffer second = image_of(again);
  if (second.length() != first.length() ||
      std::memcmp(first.data(), second.data(), first.length()) != 0) {
    fail("saving a loaded index twice gives different bytes");
  }
}

// dim values taken from the input.
std::vector<float> vector_from(const std::uint8_t* data, std::size_t size) {
  std::vector<float> vector(dim);
  for (std::uint64_t j = 0; j < dim && size != 0; ++j) {
    vector[j] = static_cast<float>(static_cast<std::int8_t>(data[(j * 131) % size])) / 16.0f;
  }
  return vector;
}

// A search from the entry point down to the base layer, with a context sized for the index
// as it is, scoring the candidates from their records and stored copies.
void search_once(const index_record& index, const std::vector<float>& query) {
  search_context context;
  if (search_context_init(context, index, 16) != error::none) fail("no search context");
  result_entry results[10];
  const std::uint64_t count = search_one_query(index, context, query.data(), results, 10);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (index.id_map.find(results[i].id) == nullptr) fail("a search returned an id not live");
  }
  search_context_release(context);
}

// One more vector, its values taken from the input, added as every addition is: record,
// stored copy, routing code, a node linked from the loaded graph's entry point down to its
// base layer, id map entry.
void add_one_more(parse_result& parsed, const std::uint8_t* data, std::size_t size) {
  index_record& index = parsed.value.index;
  const std::vector<float> vector = vector_from(data, size);
  std::uint64_t id = ~std::uint64_t{0};
  while (index.id_map.find(id) != nullptr) --id;
  const std::uint64_t live = index.live_count;
  if (index_add(index, id, vector.data()) != error::none) {
    fail("an addition to a loaded index failed");
  }
  if (index.live_count != live + 1 || index.graph.node_count != index.slot_count()) {
    fail("an addition to a loaded index miscounted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_result parsed = parse_index_file(data, size);
  require_head_agrees(data, size, parsed.failure);
  if (parsed.failure != error::none) {
    if (parsed.value.index.rotation.length() != 0 || parsed.value.index.slot_count() != 0 ||
        parsed.value.metadata.length() != 0) {
      fail("a refused file left parts of the index");
    }
    return 0;
  }
  require_invariants(parsed.value.index.graph, "a loaded graph breaks an invariant:");
  require_loaded_index(parsed.value.index);
  if (reader_only) return 0;
  require_stable_image(parsed);
  search_once(parsed.value.index, vector_from(data, size));
  add_one_more(parsed, data, size);
  require_invariants(parsed.value.index.graph,
                     "an addition to a loaded graph breaks an invariant:");
  search_once(parsed.value.index, vector_from(data + size / 2, size - size / 2));
  return 0;
}
