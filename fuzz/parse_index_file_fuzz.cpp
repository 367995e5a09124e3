// Fuzz target over parse_index_file: any bytes, read as a whole index file. A file that is
// refused must be refused without reading outside it; a file that loads must give an index
// whose graph keeps every storage invariant, that saves and loads again to the same bytes,
// and that takes searches and a further addition. Built with libFuzzer (fuzz/CMakeLists.txt)
// or, for the corpus replay of the normal build, with a plain main (replay_main.cpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "graph_invariants.h"
#include "index/insertion.h"
#include "persist/index_parse.h"
#include "persist/index_serialize.h"
#include "search/knn_search.h"
#include "search/search_context.h"

namespace {

using namespace nembra;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "parse_index_file fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

void require_invariants(const routing_graph& graph, const char* when) {
  const std::string broken = test::first_broken_invariant(graph);
  if (!broken.empty()) fail(when, broken);
}

// The image of a parsed index with the metadata strings it was read with.
byte_buffer image_of(const parse_result& parsed) {
  std::vector<metadata_string> strings;
  for (const metadata_view& view : parsed.metadata) {
    strings.push_back({parsed.metadata_bytes.data() + view.start, view.length});
  }
  result<byte_buffer> image = serialize_index(parsed.index, strings.data(), strings.size());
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
  index_record& index = parsed.index;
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
  if (parsed.failure != error::none) {
    if (parsed.index.rotation.length() != 0 || parsed.index.slot_count() != 0 ||
        parsed.metadata.length() != 0) {
      fail("a refused file left parts of the index");
    }
    return 0;
  }
  require_invariants(parsed.index.graph, "a loaded graph breaks an invariant:");
  require_stable_image(parsed);
  search_once(parsed.index, vector_from(data, size));
  add_one_more(parsed, data, size);
  require_invariants(parsed.index.graph, "an addition to a loaded graph breaks an invariant:");
  search_once(parsed.index, vector_from(data + size / 2, size - size / 2));
  return 0;
}
