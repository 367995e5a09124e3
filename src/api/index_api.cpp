// C exports of the index core: argument shapes and error-to-status mapping only.
#include "api/handles.h"
#include "base/build.h"

extern "C" {

NEMBRA_API uint64_t nembra_dim(void) { return nembra::dim; }

NEMBRA_API uint64_t nembra_routing_bits(void) { return nembra::routing_bits; }

}  // extern "C"
