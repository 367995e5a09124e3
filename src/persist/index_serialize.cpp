#include "persist/index_serialize.h"

#include <bit>
#include <utility>

#include "index/vector_store.h"

namespace nembra {

namespace {

// The image under construction. Every field is appended on its own, by the growth rule of a
// byte list; after the first failure later appends do nothing and the failure is kept, so the
// steps below read as the list of fields they write.
class image_builder {
 public:
  void append(const void* bytes, std::uint64_t count) {
    if (failure_ == error::none) {
      failure_ = image_.append(static_cast<const std::uint8_t*>(bytes), count);
    }
  }

  // A u8, u16, u32, u64 or f32 field, little-endian like the host.
  template <class T>
  void append_value(T value) {
    append(&value, sizeof value);
  }

  void fail(error e) {
    if (failure_ == error::none) failure_ = e;
  }

  // The image cut to its exact length, or the first failure (the image is then freed).
  result<byte_buffer> finish() {
    if (failure_ == error::none) failure_ = image_.shrink_to_length();
    if (failure_ != error::none) return {{}, failure_};
    return {std::move(image_), error::none};
  }

 private:
  byte_buffer image_;
  error failure_ = error::none;
};

// The kind the file records: the index's own only while its store holds every slot, so that
// the header byte and the raw-vector section always agree.
std::uint8_t file_storage_kind(const index_record& index) {
  return store_is_complete(index) ? std::uint8_t{index.storage_kind} : std::uint8_t{storage_none};
}

void append_header(image_builder& image, const index_record& index) {
  image.append(index_file_magic, sizeof index_file_magic);
  image.append_value(static_cast<std::uint32_t>(dim));
  image.append_value(static_cast<std::uint32_t>(max_degree));
  image.append_value(static_cast<std::uint32_t>(routing_bits));
  image.append_value(std::uint64_t{index.slot_count()});
  image.append_value(std::uint64_t{index.graph.ef_construction});
  image.append_value(std::uint64_t{index.graph.entry_point});
  image.append_value(static_cast<std::uint32_t>(index.graph.layer_count()));
  image.append_value(file_storage_kind(index));
  image.append_value(std::uint8_t{index.trained_flag});
}

template <class T>
void append_all(image_builder& image, const T* values, std::uint64_t count) {
  image.append(values, count * sizeof(T));
}

void append_matrices(image_builder& image, const index_record& index) {
  if (index.trained_flag != 0) {
    append_all(image, index.dim_mean.data(), index.dim_mean.length());
    append_all(image, index.dim_std.data(), index.dim_std.length());
  }
  append_all(image, index.rotation.data(), index.rotation.length());
  if constexpr (has_projection) {
    append_all(image, index.projection.data(), index.projection.length());
  }
}

void append_records(image_builder& image, const index_record& index) {
  std::uint8_t groups[code_field_bytes];
  for (const vector_record& record : index.records) {
    image.append_value(record.id);
    pack_code_groups(record.code_words, groups);
    image.append(groups, sizeof groups);
    image.append_value(record.sigma);
    image.append_value(record.mu);
    image.append_value(record.correction);
  }
}

void append_raw_vectors(image_builder& image, const index_record& index) {
  switch (file_storage_kind(index)) {
    case storage_f32:
      append_all(image, index.f32_vectors.data(), index.f32_vectors.length());
      break;
    case storage_int8:
      append_all(image, index.int8_vectors.data(), index.int8_vectors.length());
      append_all(image, index.int8_scales.data(), index.int8_scales.length());
      break;
    default:
      break;
  }
}

// Each layer: its node count, then every node in list order with its code (the layer's codes
// entry at its position) and only the neighbours in use, slots widened to 64 bits.
void append_graph(image_builder& image, const routing_graph& graph) {
  for (const graph_layer& layer : graph.layers) {
    image.append_value(std::uint64_t{layer.nodes.length()});
    for (std::uint64_t p = 0; p < layer.nodes.length(); ++p) {
      const graph_node& node = layer.nodes[p];
      image.append_value(std::uint64_t{node.slot});
      image.append(layer.codes[p].words, code_bytes);
      image.append_value(node.neighbor_count);
      std::uint64_t neighbors[max_degree];
      for (std::uint32_t i = 0; i < node.neighbor_count; ++i) neighbors[i] = node.neighbors[i];
      append_all(image, neighbors, node.neighbor_count);
    }
  }
}

// The count of set bits, then their slots ascending: word by word, lowest bit first.
void append_removed_slots(image_builder& image, const bitset& deleted_slots) {
  const std::uint64_t* words = deleted_slots.words();
  std::uint64_t count = 0;
  for (std::uint64_t w = 0; w < deleted_slots.word_count(); ++w) count += std::popcount(words[w]);
  image.append_value(count);
  for (std::uint64_t w = 0; w < deleted_slots.word_count(); ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      image.append_value(64 * w + static_cast<std::uint64_t>(std::countr_zero(bits)));
    }
  }
}

void append_metadata(image_builder& image, const metadata_string* metadata,
                     std::uint64_t count) {
  if (metadata == nullptr) {
    for (std::uint64_t s = 0; s < count; ++s) image.append_value(std::uint16_t{0});
    return;
  }
  for (std::uint64_t s = 0; s < count; ++s) {
    // A length the u16 field cannot hold is a size that cannot be represented.
    if (metadata[s].length > max_metadata_length) {
      image.fail(error::out_of_memory);
      return;
    }
    image.append_value(static_cast<std::uint16_t>(metadata[s].length));
    image.append(metadata[s].bytes, metadata[s].length);
  }
}

}  // namespace

result<byte_buffer> serialize_index(const index_record& index, const metadata_string* metadata,
                                    std::uint64_t metadata_count) {
  image_builder image;
  append_header(image, index);
  append_matrices(image, index);
  append_records(image, index);
  append_raw_vectors(image, index);
  append_graph(image, index.graph);
  append_removed_slots(image, index.deleted_slots);
  append_metadata(image, metadata, metadata_count);
  return image.finish();
}

}  // namespace nembra
