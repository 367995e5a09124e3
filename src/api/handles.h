// The records behind the opaque handles of the C interface.
#pragma once

#include <new>

#include "index/index_record.h"
#include "nembra.h"
#include "platform/memory.h"
#include "search/search_context.h"

struct nembra_index {
  nembra::index_record index;
};

struct nembra_context {
  nembra::search_context context;
};

namespace nembra {

inline index_record& record_of(nembra_index* handle) { return handle->index; }
inline const index_record& record_of(const nembra_index* handle) { return handle->index; }

// A handle around an empty, default-constructed record, from the platform heap; null when
// memory runs out.
inline nembra_index* allocate_index_handle() {
  void* block = platform::allocate(sizeof(nembra_index));
  return block == nullptr ? nullptr : new (block) nembra_index();
}

// Frees a handle from allocate_index_handle: its record is released (index_release, through
// the record's destructor), then the handle's block.
inline void free_index_handle(nembra_index* handle) {
  handle->~nembra_index();
  platform::release(handle);
}

inline search_context& context_of(nembra_context* handle) { return handle->context; }

// A handle around an empty search context, from the platform heap; null when memory runs out.
inline nembra_context* allocate_context_handle() {
  void* block = platform::allocate(sizeof(nembra_context));
  return block == nullptr ? nullptr : new (block) nembra_context();
}

// Frees a handle from allocate_context_handle: its context is released
// (search_context_release, through the context's destructor), then the handle's block.
inline void free_context_handle(nembra_context* handle) {
  handle->~nembra_context();
  platform::release(handle);
}

}  // namespace nembra
