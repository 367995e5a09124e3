#include "persist/index_parse.h"

#include <cstring>
#include <utility>

#include "base/bitset.h"
#include "base/checked.h"
#include "index/index_lifecycle.h"

namespace nembra {

namespace {

// Why the parse refuses the file: every refusal is error::file_truncated, its reason kept.
class refusal {
 public:
  // The file ends before a part it announces, or is shorter than its counts require.
  error cut() { return refuse(file_fault::cut); }
  // A value in it is out of range: a kind, count, slot, limit or the graph's shape.
  error out_of_range() { return refuse(file_fault::out_of_range); }

  file_fault fault() const { return fault_; }

 private:
  error refuse(file_fault fault) {
    fault_ = fault;
    return error::file_truncated;
  }

  file_fault fault_ = file_fault::none;
};

// A read position in the file image. Every read first tests that enough bytes remain and
// consumes nothing when they do not. Its refusals go to the parse's `refused`.
class byte_reader {
 public:
  byte_reader(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t position,
              refusal& refused)
      : bytes_(bytes), length_(length), position_(position), refused_(refused) {}

  error cut() { return refused_.cut(); }
  error out_of_range() { return refused_.out_of_range(); }

  std::uint64_t remaining() const { return length_ - position_; }

  // The next `count` bytes, or null when fewer remain.
  const std::uint8_t* take(std::uint64_t count) {
    if (count > remaining()) return nullptr;
    const std::uint8_t* at = bytes_ + position_;
    position_ += count;
    return at;
  }

  // A u16, u32 or u64 field.
  template <class T>
  bool read(T& value) {
    const std::uint8_t* at = take(sizeof value);
    if (at == nullptr) return false;
    std::memcpy(&value, at, sizeof value);
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::uint64_t length_;
  std::uint64_t position_;
  refusal& refused_;
};

template <class T>
T field_at(const std::uint8_t* bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// The header tests in the order of the fields, each length test just before the first field
// it guards, then the bounds that keep every later loop and allocation linear in the file.
error check_header(const std::uint8_t* bytes, std::uint64_t length, index_file_header& header,
                   refusal& fault) {
  if (length < 4) return fault.cut();
  if (std::memcmp(bytes, index_file_magic, sizeof index_file_magic) != 0) return error::bad_magic;
  if (length < 8) return fault.cut();
  if (field_at<std::uint32_t>(bytes, header_dim_offset) != dim) return error::dim_mismatch;
  if (length < 12) return fault.cut();
  if (field_at<std::uint32_t>(bytes, header_max_degree_offset) != max_degree) {
    return error::degree_mismatch;
  }
  if (length < 16) return fault.cut();
  if (field_at<std::uint32_t>(bytes, header_routing_bits_offset) != routing_bits) {
    return error::routing_bits_mismatch;
  }
  if (length < header_size - 1) return fault.cut();
  header.storage_kind = bytes[header_storage_kind_offset];
  if (header.storage_kind > storage_int8) return fault.out_of_range();
  // Every slot takes more than 8 bytes of the file, so the file's length bounds the slots
  // before anything is reserved for them.
  header.slot_count = field_at<std::uint64_t>(bytes, header_slot_count_offset);
  if (header.slot_count > (length - (header_size - 1)) / 8) return fault.cut();
  header.entry_point = field_at<std::uint64_t>(bytes, header_entry_point_offset);
  if (header.slot_count != 0 && header.entry_point >= header.slot_count) {
    return fault.out_of_range();
  }
  if (length == header_size - 1) return fault.cut();
  header.ef_construction = field_at<std::uint64_t>(bytes, header_ef_construction_offset);
  header.layer_count = field_at<std::uint32_t>(bytes, header_layer_count_offset);
  header.trained_flag = bytes[header_trained_flag_offset];

  // The bound above lets a file claim slots whose records alone would take 20 to 200 times its
  // length (by dim); counting what each slot really takes keeps every reservation made for the
  // slots within the file's length.
  if (header.slot_count > (length - header_size) / smallest_slot_bytes(header.storage_kind)) {
    return fault.cut();
  }
  // Slots and positions are u32 in the graph; levels stop at max_level; and a graph has
  // layers exactly when it has nodes.
  if (header.slot_count >= slot_limit) return fault.out_of_range();
  if (header.layer_count > max_level + 1) return fault.out_of_range();
  if ((header.layer_count == 0) != (header.slot_count == 0)) return fault.out_of_range();
  return error::none;
}

// The largest image a header permits: the sections it fixes exactly (statistics, matrices,
// records, raw vectors) and the others at their largest: each of layer_count layers holding
// every slot, each node with max_degree neighbours; every slot in the removed list; every
// metadata string of the longest length. No image that loads with this header is longer.
// UINT64_MAX when the sum does not fit.
std::uint64_t largest_image_bytes(const index_file_header& header) {
  constexpr std::uint64_t largest_node_entry = node_entry_fixed_size + 8 * max_degree;
  // Per slot beside its nodes: its record, stored vector, removed-list entry and string.
  const std::uint64_t bytes_a_slot =
      file_record_size + raw_bytes_per_slot[header.storage_kind] + 8 + 2 + max_metadata_length;
  const std::uint64_t fixed_bytes = header_size +
                                    (header.trained_flag != 0 ? standardization_bytes : 0) +
                                    rotation_bytes + projection_bytes + 8;  // + removed count
  std::uint64_t layer_bytes;
  std::uint64_t slot_bytes;
  std::uint64_t total;
  const bool fits = checked_multiply(header.slot_count, largest_node_entry, layer_bytes) &&
                    checked_add(layer_bytes, 8, layer_bytes) &&  // + the layer's node count
                    checked_multiply(layer_bytes, header.layer_count, layer_bytes) &&
                    checked_multiply(header.slot_count, bytes_a_slot, slot_bytes) &&
                    checked_add(fixed_bytes, layer_bytes, total) &&
                    checked_add(total, slot_bytes, total);
  return fits ? total : UINT64_MAX;
}

// One file_node_entry: its slot, code and neighbours, each slot below slot_count (which is
// below 2^32, so every slot fits the node's 32-bit fields). Neighbour entries beyond the count
// are 0.
error read_node_entry(byte_reader& in, std::uint64_t slot_count, graph_node& node,
                      routing_code& code) {
  node = graph_node{};
  std::uint64_t slot;
  if (!in.read(slot)) return in.cut();
  if (slot >= slot_count) return in.out_of_range();
  node.slot = static_cast<std::uint32_t>(slot);
  const std::uint8_t* code_bytes_in_file = in.take(code_bytes);
  if (code_bytes_in_file == nullptr) return in.cut();
  std::memcpy(code.words, code_bytes_in_file, code_bytes);
  if (!in.read(node.neighbor_count)) return in.cut();
  if (node.neighbor_count > max_degree) return in.out_of_range();
  const std::uint8_t* neighbors = in.take(8 * std::uint64_t{node.neighbor_count});
  if (neighbors == nullptr) return in.cut();
  for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
    std::uint64_t neighbor;
    std::memcpy(&neighbor, neighbors + 8 * std::uint64_t{i}, 8);
    if (neighbor >= slot_count) return in.out_of_range();
    node.neighbors[i] = static_cast<std::uint32_t>(neighbor);
  }
  return error::none;
}

// Where the sections of fixed size lie in an image, each at its first byte: the statistics
// null in a file without them, the projection empty in a build without one.
struct fixed_sections {
  const std::uint8_t* statistics;  // dim means, then dim deviations
  const std::uint8_t* rotation;
  const std::uint8_t* projection;
  const std::uint8_t* records;
  const std::uint8_t* raw_vectors;
};

// What a pass over the sections (walk_sections) does at each step unless it says otherwise:
// nothing. A step that fails ends the walk with its error. The walk has made every test of a
// length, count and slot of what it hands over.
struct section_pass {
  error fixed(const fixed_sections&) { return error::none; }
  error begin_layer(std::uint64_t) { return error::none; }
  error node(std::uint64_t, std::uint64_t, const graph_node&, const routing_code&) {
    return error::none;
  }
  // Given a reader at the layer's first node entry, to read them again.
  error end_layer(std::uint64_t, byte_reader, std::uint64_t) { return error::none; }
  error end_graph() { return error::none; }
  error begin_removed() { return error::none; }
  void removed(std::uint64_t) {}
  error begin_metadata() { return error::none; }
  error metadata(const std::uint8_t*, std::uint16_t) { return error::none; }
};

// slot_count is below 2^32, so no product below overflows.
template <class Pass>
error walk_fixed_sections(byte_reader& in, const index_file_header& header, Pass& pass) {
  fixed_sections sections{};
  const auto next = [&in](std::uint64_t bytes, const std::uint8_t*& section) {
    section = in.take(bytes);
    return section != nullptr;
  };
  if (header.trained_flag != 0 && !next(standardization_bytes, sections.statistics)) {
    return in.cut();
  }
  if (!next(rotation_bytes, sections.rotation) || !next(projection_bytes, sections.projection) ||
      !next(header.slot_count * file_record_size, sections.records) ||
      !next(header.slot_count * raw_bytes_per_slot[header.storage_kind], sections.raw_vectors)) {
    return in.cut();
  }
  return pass.fixed(sections);
}

// One layer_section as layer l: its node count (the base layer holds every slot, every layer
// above it at least one), then each node entry.
template <class Pass>
error walk_layer(byte_reader& in, std::uint64_t slot_count, std::uint64_t l, Pass& pass) {
  std::uint64_t node_count;
  if (!in.read(node_count)) return in.cut();
  if (node_count > in.remaining() / node_entry_fixed_size) return in.cut();
  if (l == 0 ? node_count != slot_count : node_count == 0) return in.out_of_range();
  if (error e = pass.begin_layer(l); e != error::none) return e;
  const byte_reader entries = in;
  graph_node node;
  routing_code code;
  for (std::uint64_t p = 0; p < node_count; ++p) {
    if (error e = read_node_entry(in, slot_count, node, code); e != error::none) return e;
    if (error e = pass.node(l, p, node, code); e != error::none) return e;
  }
  return pass.end_layer(l, entries, node_count);
}

template <class Pass>
error walk_graph(byte_reader& in, const index_file_header& header, Pass& pass) {
  for (std::uint64_t l = 0; l < header.layer_count; ++l) {
    if (error e = walk_layer(in, header.slot_count, l, pass); e != error::none) return e;
  }
  return pass.end_graph();
}

// The deleted_slot_list: a count, then that many slots, in any order, repeats allowed.
template <class Pass>
error walk_removed_slots(byte_reader& in, std::uint64_t slot_count, Pass& pass) {
  std::uint64_t count;
  if (!in.read(count)) return in.cut();
  if (count == 0) return error::none;
  if (count > slot_count) return in.out_of_range();
  if (error e = pass.begin_removed(); e != error::none) return e;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t slot;
    if (!in.read(slot)) return in.cut();
    if (slot >= slot_count) return in.out_of_range();
    pass.removed(slot);
  }
  return error::none;
}

// One string per slot; whatever follows the last is not read.
template <class Pass>
error walk_metadata(byte_reader& in, std::uint64_t slot_count, Pass& pass) {
  if (error e = pass.begin_metadata(); e != error::none) return e;
  for (std::uint64_t s = 0; s < slot_count; ++s) {
    std::uint16_t length;
    if (!in.read(length)) return in.cut();
    const std::uint8_t* bytes = in.take(length);
    if (bytes == nullptr) return in.cut();
    if (error e = pass.metadata(bytes, length); e != error::none) return e;
  }
  return error::none;
}

// The sections after a header that check_header has passed, in file order, with every test of
// a length, count and slot; a refused file is refused for the first fault in it.
template <class Pass>
error walk_sections(const std::uint8_t* bytes, std::uint64_t length,
                    const index_file_header& header, refusal& refused, Pass& pass) {
  byte_reader in(bytes, length, header_size, refused);
  if (error e = walk_fixed_sections(in, header, pass); e != error::none) return e;
  if (error e = walk_graph(in, header, pass); e != error::none) return e;
  if (error e = walk_removed_slots(in, header.slot_count, pass); e != error::none) return e;
  return walk_metadata(in, header.slot_count, pass);
}

// The graph's shape that searches and insertions rely on, beside what the walk tests: on the
// base layer slot k at position k; above it each slot at most once and only when the layer
// below holds it; every neighbour a node of its layer; entry_point on the top layer. Knows
// which slots the layer being walked and the one below it hold, a bit a slot: all it
// allocates.
class shape_check : public section_pass {
 public:
  shape_check(const index_file_header& header, refusal& refused)
      : header_(header), refused_(refused) {}

  error begin_layer(std::uint64_t l) {
    if (l == 0) return error::none;  // the base layer holds every slot
    // From layer 2 on, the layer below is the one last walked.
    std::swap(on_layer_, on_below_);
    if (on_layer_.bit_length() == 0) return on_layer_.resize(header_.slot_count);
    on_layer_.clear_all();
    return error::none;
  }

  error node(std::uint64_t l, std::uint64_t p, const graph_node& node, const routing_code&) {
    if (l == 0) return node.slot == p ? error::none : refused_.out_of_range();
    if (on_layer_.contains(node.slot) || (l > 1 && !on_below_.contains(node.slot))) {
      return refused_.out_of_range();
    }
    on_layer_.set(node.slot);
    return error::none;
  }

  // A neighbour may come later in the layer than the node that lists it, so the neighbours are
  // tested once the layer is whole. Every slot, as every neighbour is, is on the base layer.
  error end_layer(std::uint64_t l, byte_reader entries, std::uint64_t node_count) {
    if (l == 0) return error::none;
    graph_node node;
    routing_code code;
    for (std::uint64_t p = 0; p < node_count; ++p) {
      if (error e = read_node_entry(entries, header_.slot_count, node, code); e != error::none) {
        return e;
      }
      for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
        if (!on_layer_.contains(node.neighbors[i])) return refused_.out_of_range();
      }
    }
    return error::none;
  }

  // With one layer, entry_point is below slot_count (check_header): on the base layer.
  error end_graph() {
    if (header_.layer_count > 1 && !on_layer_.contains(header_.entry_point)) {
      return refused_.out_of_range();
    }
    return error::none;
  }

 private:
  const index_file_header& header_;
  refusal& refused_;
  bitset on_layer_;  // the slots of the layer being walked, from layer 1 on
  bitset on_below_;  // from layer 2 on, those of the layer below it
};

// What no section carries: the insertion beam width, the level stream from its fixed start,
// and the working buffers of a single addition.
error prepare_working_state(const index_file_header& header, index_record& index) {
  index.graph.ef_construction = clamped_ef_construction(header.ef_construction);
  index.graph.level_rng = level_rng_initial_state;
  if (error e = index.rotated_scratch.allocate(dim); e != error::none) return e;
  return index.spare_scratch.allocate(dim);
}

// A slice of `count` f32 values copied from `bytes`.
error copy_slice(fixed_slice<float>& slice, const std::uint8_t* bytes, std::uint64_t count) {
  if (error e = slice.allocate(count); e != error::none) return e;
  std::memcpy(slice.data(), bytes, 4 * count);
  return error::none;
}

// A list of exactly `count` values copied from `bytes`.
template <class T, std::size_t alignment>
error copy_list(growable_list<T, alignment>& list, const std::uint8_t* bytes, std::uint64_t count) {
  if (error e = list.reserve_exact(count); e != error::none) return e;
  T* values = nullptr;
  (void)list.extend(count, values);  // reserved: cannot fail
  if (count != 0) std::memcpy(values, bytes, count * sizeof(T));
  return error::none;
}

error copy_projection(const std::uint8_t* bytes, index_record& index) {
  if constexpr (has_projection) {
    if (error e = index.projection.allocate(routing_bits * dim); e != error::none) return e;
    if (error e = index.projection_scratch.allocate(routing_bits); e != error::none) return e;
    std::memcpy(index.projection.data(), bytes, projection_bytes);
  }
  return error::none;
}

vector_record decode_record(const std::uint8_t* entry) {
  vector_record record;
  std::memcpy(&record.id, entry, 8);
  unpack_code_groups(entry + 8, record.code_words);
  const std::uint8_t* factors = entry + 8 + code_field_bytes;
  std::memcpy(&record.sigma, factors, 4);
  std::memcpy(&record.mu, factors + 4, 4);
  std::memcpy(&record.correction, factors + 8, 4);
  return record;
}

error decode_records(const std::uint8_t* entries, std::uint64_t slot_count, index_record& index) {
  if (error e = index.records.reserve_exact(slot_count); e != error::none) return e;
  for (std::uint64_t s = 0; s < slot_count; ++s) {
    (void)index.records.push_back(decode_record(entries + s * file_record_size));  // reserved
  }
  return error::none;
}

error copy_raw_vectors(const std::uint8_t* bytes, storage_kind_value kind, std::uint64_t slot_count,
                       index_record& index) {
  index.storage_kind = kind;
  switch (kind) {
    case storage_f32:
      return copy_list(index.f32_vectors, bytes, slot_count * dim);
    case storage_int8:
      if (error e = copy_list(index.int8_vectors, bytes, slot_count * dim); e != error::none) {
        return e;
      }
      return copy_list(index.int8_scales, bytes + slot_count * dim, slot_count);
    default:
      return error::none;
  }
}

// Builds the index of an image that every test has passed (walk_sections with shape_check), so
// that only memory can fail. The statistics, matrices and raw-vector lists are copied in as
// whole blocks at exactly their length, records and nodes decoded one by one.
class index_build : public section_pass {
 public:
  index_build(const index_file_header& header, parsed_index_file& parsed)
      : header_(header), parsed_(parsed), index_(parsed.index) {}

  error fixed(const fixed_sections& sections) {
    if (sections.statistics != nullptr) {
      index_.trained_flag = true;
      if (error e = copy_slice(index_.dim_mean, sections.statistics, dim); e != error::none) {
        return e;
      }
      if (error e = copy_slice(index_.dim_std, sections.statistics + 4 * dim, dim);
          e != error::none) {
        return e;
      }
    }
    if (error e = copy_slice(index_.rotation, sections.rotation, dim * dim); e != error::none) {
      return e;
    }
    if (error e = prepare_working_state(header_, index_); e != error::none) return e;
    if (error e = copy_projection(sections.projection, index_); e != error::none) return e;
    if (error e = decode_records(sections.records, header_.slot_count, index_); e != error::none) {
      return e;
    }
    // check_header has kept the kind within storage_none .. storage_int8.
    const auto kind = static_cast<storage_kind_value>(header_.storage_kind);
    return copy_raw_vectors(sections.raw_vectors, kind, header_.slot_count, index_);
  }

  error begin_layer(std::uint64_t l) { return graph_ensure_layer_count(index_.graph, l + 1); }

  // Also appends the code to the layer's codes and, above the base layer, maps the slot to its
  // position.
  error node(std::uint64_t l, std::uint64_t, const graph_node& node, const routing_code& code) {
    return graph_layer_append_node(index_.graph.layers[l], node, code);
  }

  error end_graph() {
    index_.graph.entry_point = header_.entry_point;
    index_.graph.node_count = header_.slot_count;
    return error::none;
  }

  // An empty list leaves the bitset empty; otherwise it spans every slot.
  error begin_removed() { return index_.deleted_slots.resize(header_.slot_count); }
  void removed(std::uint64_t slot) { index_.deleted_slots.set(slot); }

  error begin_metadata() { return parsed_.metadata.reserve_exact(header_.slot_count); }

  error metadata(const std::uint8_t* bytes, std::uint16_t length) {
    const std::uint64_t start = parsed_.metadata_bytes.length();
    if (error e = parsed_.metadata_bytes.append(bytes, length); e != error::none) return e;
    (void)parsed_.metadata.push_back({start, length});  // reserved: cannot fail
    return error::none;
  }

 private:
  const index_file_header& header_;
  parsed_index_file& parsed_;
  index_record& index_;
};

// Maps the id of every slot not removed to its slot, in slot order, so that of two live slots
// with one id the later wins; live_count counts every such slot. The map gets a secret of its
// own first, so that a file's ids cannot be chosen to make the rebuild quadratic.
error rebuild_id_map(index_record& index) {
  index.id_map.set_secret(draw_id_map_secret());
  if (error e = index.id_map.reserve(index.slot_count()); e != error::none) return e;
  for (std::uint64_t s = 0; s < index.slot_count(); ++s) {
    if (index.deleted_slots.contains(s)) continue;
    index.id_map.put_with_room(index.records[s].id, s);  // reserved for every slot
    ++index.live_count;
  }
  return error::none;
}

error parse_sections(const std::uint8_t* bytes, std::uint64_t length, parsed_index_file& parsed,
                     refusal& refused) {
  index_file_header header;
  if (error e = check_header(bytes, length, header, refused); e != error::none) return e;
  // Every test runs before the index is built, so that a file refused costs no memory but the
  // shape check's, however large an index it announces and however long it is.
  {
    shape_check shape(header, refused);
    if (error e = walk_sections(bytes, length, header, refused, shape); e != error::none) {
      return e;
    }
  }
  index_build build(header, parsed);
  if (error e = walk_sections(bytes, length, header, refused, build); e != error::none) return e;
  return rebuild_id_map(parsed.index);
}

}  // namespace

error check_index_file_head(const std::uint8_t* head, std::uint64_t file_length,
                            std::uint64_t& image_bound) {
  // check_header reads no byte at or past header_size, nor past the length it is given.
  index_file_header header;
  refusal refused;
  if (error e = check_header(head, file_length, header, refused); e != error::none) return e;
  image_bound = largest_image_bytes(header);
  return error::none;
}

parse_result parse_index_file(const std::uint8_t* bytes, std::uint64_t length) {
  parse_result parsed;
  refusal refused;
  parsed.failure = parse_sections(bytes, length, parsed.value, refused);
  if (parsed.failure != error::none) {
    index_release(parsed.value.index);
    parsed.value.metadata.release();
    parsed.value.metadata_bytes.release();
  }
  if (parsed.failure == error::file_truncated) parsed.fault = refused.fault();
  return parsed;
}

}  // namespace nembra
