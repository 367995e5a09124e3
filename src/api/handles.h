// The records behind the opaque handles of the C interface.
#pragma once

#include "index/index_record.h"
#include "nembra.h"

struct nembra_index {
  nembra::index_record index;
};

namespace nembra {

inline index_record& record_of(nembra_index* handle) { return handle->index; }
inline const index_record& record_of(const nembra_index* handle) { return handle->index; }

}  // namespace nembra
