// The exports that run before anything has shown that the processor runs the build's CPU
// level: the build constants, the calls that make an index or a context, and the destroy calls,
// which accept null. This file is compiled for baseline x86-64 whatever the build's level (see
// CMakeLists.txt), and calls the level's code (level_entries.h) only past the check, so that on
// a processor without the level these calls return null, or their constants, instead of
// ending the process with an invalid instruction. Nothing of the library runs when it is loaded.
#include "api/cpu_check.h"
#include "api/level_entries.h"
#include "base/build.h"
#include "nembra.h"

extern "C" {

NEMBRA_API uint64_t nembra_dim(void) { return nembra::dim; }

NEMBRA_API uint64_t nembra_routing_bits(void) { return nembra::routing_bits; }

NEMBRA_API nembra_index* nembra_index_create(uint64_t ef_construction, uint64_t seed) {
  if (!nembra::cpu_runs_build()) return nullptr;
  return nembra::create_index_handle(ef_construction, seed);
}

NEMBRA_API void nembra_index_destroy(nembra_index* index) {
  if (index == nullptr) return;
  nembra::destroy_index_handle(index);
}

NEMBRA_API nembra_index* nembra_index_load(const char* path) {
  if (!nembra::cpu_runs_build()) return nullptr;
  return nembra::load_index_handle(path);
}

NEMBRA_API nembra_context* nembra_context_create(const nembra_index* index, uint64_t ef) {
  if (ef == 0 || !nembra::cpu_runs_build()) return nullptr;
  return nembra::create_context_handle(index, ef);
}

NEMBRA_API void nembra_context_destroy(nembra_context* context) {
  if (context == nullptr) return;
  nembra::destroy_context_handle(context);
}

}  // extern "C"
