#include "persist/index_parse.h"

#include <cstring>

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
  // length (by dim), reserved before a record is read; counting what each slot really takes
  // keeps every reservation made for the slots within the file's length.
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

// A slice of `count` f32 values copied from the next 4 * count bytes.
error read_slice(byte_reader& in, fixed_slice<float>& slice, std::uint64_t count) {
  if (error e = slice.allocate(count); e != error::none) return e;
  const std::uint8_t* bytes = in.take(4 * count);
  if (bytes == nullptr) return in.cut();
  std::memcpy(slice.data(), bytes, 4 * count);
  return error::none;
}

error read_standardization(byte_reader& in, std::uint8_t trained_byte, index_record& index) {
  if (trained_byte == 0) return error::none;
  index.trained_flag = true;
  if (error e = read_slice(in, index.dim_mean, dim); e != error::none) return e;
  return read_slice(in, index.dim_std, dim);
}

// What no section carries: the insertion beam width, the level stream from its fixed start,
// and the working buffers of a single addition.
error prepare_working_state(const index_file_header& header, index_record& index) {
  index.graph.ef_construction = clamped_ef_construction(header.ef_construction);
  index.graph.level_rng = level_rng_initial_state;
  if (error e = index.rotated_scratch.allocate(dim); e != error::none) return e;
  return index.spare_scratch.allocate(dim);
}

error read_projection(byte_reader& in, index_record& index) {
  if constexpr (has_projection) {
    if (error e = index.projection.allocate(routing_bits * dim); e != error::none) return e;
    if (error e = index.projection_scratch.allocate(routing_bits); e != error::none) return e;
    const std::uint8_t* bytes = in.take(projection_bytes);
    if (bytes == nullptr) return in.cut();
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

error read_records(byte_reader& in, std::uint64_t slot_count, index_record& index) {
  if (error e = index.records.reserve_exact(slot_count); e != error::none) return e;
  for (std::uint64_t s = 0; s < slot_count; ++s) {
    const std::uint8_t* entry = in.take(file_record_size);
    if (entry == nullptr) return in.cut();
    (void)index.records.push_back(decode_record(entry));  // reserved: cannot fail
  }
  return error::none;
}

// A list of exactly `count` values copied from the next count * sizeof(T) bytes.
template <class T, std::size_t alignment>
error read_list(byte_reader& in, growable_list<T, alignment>& list, std::uint64_t count) {
  if (error e = list.reserve_exact(count); e != error::none) return e;
  const std::uint8_t* bytes = in.take(count * sizeof(T));
  if (bytes == nullptr) return in.cut();
  if (count != 0) std::memcpy(list.data(), bytes, count * sizeof(T));  // into the reservation
  T* values = nullptr;
  (void)list.extend(count, values);  // reserved: cannot fail
  return error::none;
}

// slot_count is below 2^32, so no product below overflows.
error read_raw_vectors(byte_reader& in, storage_kind_value kind, std::uint64_t slot_count,
                       index_record& index) {
  index.storage_kind = kind;
  switch (kind) {
    case storage_f32:
      return read_list(in, index.f32_vectors, slot_count * dim);
    case storage_int8:
      if (error e = read_list(in, index.int8_vectors, slot_count * dim); e != error::none) {
        return e;
      }
      return read_list(in, index.int8_scales, slot_count);
    default:
      return error::none;
  }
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

// Whether layer l of the graph holds a node of `slot` (the slot is below slot_count).
bool on_layer(const routing_graph& graph, std::uint64_t l, std::uint64_t slot) {
  const graph_layer& layer = graph.layers[l];
  return layer.is_base || layer.position_map.find(slot) != nullptr;
}

// Whether a node of `slot` may take the next position on layer l: on the base layer slot k
// sits at position k; above it a slot appears once, and only when the layer below holds it.
bool fits_layer(const routing_graph& graph, std::uint64_t l, std::uint64_t slot) {
  if (l == 0) return slot == graph.layers[0].nodes.length();
  return !on_layer(graph, l, slot) && on_layer(graph, l - 1, slot);
}

// Whether every neighbour listed on layer l is a node of that layer; a neighbour may come
// later in the file than the node that lists it, so this runs once the layer is complete.
bool neighbors_on_layer(const routing_graph& graph, std::uint64_t l) {
  for (const graph_node& node : graph.layers[l].nodes) {
    for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
      if (!on_layer(graph, l, node.neighbors[i])) return false;
    }
  }
  return true;
}

// One layer_section, appended as layer l. The base layer holds every slot; every layer above
// it at least one.
error read_layer(byte_reader& in, std::uint64_t slot_count, std::uint64_t l,
                 routing_graph& graph) {
  if (error e = graph_ensure_layer_count(graph, l + 1); e != error::none) return e;
  std::uint64_t node_count;
  if (!in.read(node_count)) return in.cut();
  if (node_count > in.remaining() / node_entry_fixed_size) return in.cut();
  if (l == 0 ? node_count != slot_count : node_count == 0) return in.out_of_range();
  graph_node node;
  routing_code code;
  for (std::uint64_t p = 0; p < node_count; ++p) {
    if (error e = read_node_entry(in, slot_count, node, code); e != error::none) return e;
    if (!fits_layer(graph, l, node.slot)) return in.out_of_range();
    if (error e = graph_layer_append_node(graph.layers[l], node, code); e != error::none) {
      return e;
    }
  }
  return neighbors_on_layer(graph, l) ? error::none : in.out_of_range();
}

error read_graph(byte_reader& in, const index_file_header& header, routing_graph& graph) {
  for (std::uint64_t l = 0; l < header.layer_count; ++l) {
    if (error e = read_layer(in, header.slot_count, l, graph); e != error::none) return e;
  }
  if (header.layer_count != 0 && !on_layer(graph, header.layer_count - 1, header.entry_point)) {
    return in.out_of_range();
  }
  graph.entry_point = header.entry_point;
  graph.node_count = header.slot_count;
  return error::none;
}

// The deleted_slot_list: a count, then that many slots, in any order, repeats allowed. An
// empty list leaves the bitset empty; otherwise it spans every slot.
error read_removed_slots(byte_reader& in, std::uint64_t slot_count, bitset& deleted_slots) {
  std::uint64_t count;
  if (!in.read(count)) return in.cut();
  if (count == 0) return error::none;
  if (count > slot_count) return in.out_of_range();
  if (error e = deleted_slots.resize(slot_count); e != error::none) return e;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t slot;
    if (!in.read(slot)) return in.cut();
    if (slot >= slot_count) return in.out_of_range();
    deleted_slots.set(slot);
  }
  return error::none;
}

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

error read_metadata(byte_reader& in, std::uint64_t slot_count, parsed_index_file& parsed) {
  if (error e = parsed.metadata.reserve_exact(slot_count); e != error::none) return e;
  for (std::uint64_t s = 0; s < slot_count; ++s) {
    std::uint16_t length;
    if (!in.read(length)) return in.cut();
    const std::uint8_t* bytes = in.take(length);
    if (bytes == nullptr) return in.cut();
    const std::uint64_t start = parsed.metadata_bytes.length();
    if (error e = parsed.metadata_bytes.append(bytes, length); e != error::none) return e;
    (void)parsed.metadata.push_back({start, length});  // reserved: cannot fail
  }
  return error::none;
}

error parse_sections(const std::uint8_t* bytes, std::uint64_t length, parsed_index_file& parsed,
                     refusal& refused) {
  index_file_header header;
  if (error e = check_header(bytes, length, header, refused); e != error::none) return e;
  byte_reader in(bytes, length, header_size, refused);
  index_record& index = parsed.index;
  if (error e = read_standardization(in, header.trained_flag, index); e != error::none) return e;
  if (error e = read_slice(in, index.rotation, dim * dim); e != error::none) return e;
  if (error e = prepare_working_state(header, index); e != error::none) return e;
  if (error e = read_projection(in, index); e != error::none) return e;
  if (error e = read_records(in, header.slot_count, index); e != error::none) return e;
  // check_header has kept the kind within storage_none .. storage_int8.
  const auto kind = static_cast<storage_kind_value>(header.storage_kind);
  if (error e = read_raw_vectors(in, kind, header.slot_count, index);
      e != error::none) {
    return e;
  }
  if (error e = read_graph(in, header, index.graph); e != error::none) return e;
  if (error e = read_removed_slots(in, header.slot_count, index.deleted_slots);
      e != error::none) {
    return e;
  }
  if (error e = rebuild_id_map(index); e != error::none) return e;
  return read_metadata(in, header.slot_count, parsed);
}

}  // namespace

error check_index_file_head(const std::uint8_t* head, std::uint64_t head_length,
                            std::uint64_t file_length) {
  // check_header reads no byte at or past header_size, nor past the length it is given.
  const std::uint64_t needed = file_length < header_size ? file_length : header_size;
  if (head_length < needed) return error::none;
  index_file_header header;
  refusal refused;
  return check_header(head, file_length, header, refused);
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
