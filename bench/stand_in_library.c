/* A stand-in for a deliverable, loaded by the benchmark in its own tests: it answers the calls
 * the benchmark makes, trivially (an index only counts its vectors, a search finds nothing),
 * except the one named by the environment variable NEMBRA_STAND_IN_FAILS, which gives its
 * failure value as the real library does when memory runs out or a file cannot be written:
 * -1 or null. A save that fails makes no file, and leaves errno set as the real library's
 * successful lookups may, so that the benchmark's message can be held to what it knows. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nembra.h"

enum { stand_in_dim = 1536 };

struct nembra_index {
  uint64_t len;
};

struct nembra_context {
  uint64_t ef;
};

static int fails(const char* call) {
  const char* failing = getenv("NEMBRA_STAND_IN_FAILS");
  return failing != NULL && strcmp(failing, call) == 0;
}

uint64_t nembra_dim(void) { return stand_in_dim; }

uint64_t nembra_routing_bits(void) { return stand_in_dim; }

nembra_index* nembra_index_create(uint64_t ef_construction, uint64_t seed) {
  (void)ef_construction;
  (void)seed;
  return fails("nembra_index_create") ? NULL : calloc(1, sizeof(nembra_index));
}

void nembra_index_destroy(nembra_index* index) { free(index); }

int32_t nembra_index_add(nembra_index* index, uint64_t id, const float* vector) {
  (void)id;
  (void)vector;
  if (fails("nembra_index_add")) return nembra_status_failed;
  index->len += 1;
  return nembra_status_ok;
}

int32_t nembra_index_add_batch(nembra_index* index, const uint64_t* ids, const float* vectors,
                               uint64_t count, uint64_t threads) {
  (void)ids;
  (void)vectors;
  (void)threads;
  if (fails("nembra_index_add_batch")) return nembra_status_failed;
  index->len += count;
  return nembra_status_ok;
}

uint64_t nembra_index_len(const nembra_index* index) { return index->len; }

uint64_t nembra_index_memory_bytes(const nembra_index* index) {
  return sizeof *index + index->len * stand_in_dim;
}

nembra_context* nembra_context_create(const nembra_index* index, uint64_t ef) {
  (void)index;
  if (fails("nembra_context_create")) return NULL;
  nembra_context* context = malloc(sizeof *context);
  if (context != NULL) context->ef = ef;
  return context;
}

void nembra_context_destroy(nembra_context* context) { free(context); }

uint64_t nembra_search(const nembra_index* index, nembra_context* context, const float* query,
                       uint64_t k, uint64_t* out_ids, float* out_scores) {
  (void)index;
  (void)context;
  (void)query;
  (void)k;
  (void)out_ids;
  (void)out_scores;
  return 0;
}

int32_t nembra_search_batch(const nembra_index* index, const float* queries, uint64_t nq,
                            uint64_t k, uint64_t ef, uint64_t threads, uint64_t* out_ids,
                            float* out_scores, uint64_t* out_counts) {
  (void)index;
  (void)queries;
  (void)k;
  (void)ef;
  (void)threads;
  (void)out_ids;
  (void)out_scores;
  if (fails("nembra_search_batch")) return nembra_status_failed;
  memset(out_counts, 0, nq * sizeof *out_counts);
  return nembra_status_ok;
}

int32_t nembra_index_save(const nembra_index* index, const char* path) {
  if (fails("nembra_index_save")) {
    errno = ENOENT;
    return nembra_status_failed;
  }
  FILE* file = fopen(path, "wb");
  if (file == NULL) return nembra_status_failed;
  const int written = fwrite(&index->len, sizeof index->len, 1, file) == 1;
  return fclose(file) == 0 && written ? nembra_status_ok : nembra_status_failed;
}

nembra_index* nembra_index_load(const char* path) {
  if (fails("nembra_index_load")) return NULL;
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  nembra_index* index = calloc(1, sizeof(nembra_index));
  if (index != NULL && fread(&index->len, sizeof index->len, 1, file) != 1) {
    free(index);
    index = NULL;
  }
  fclose(file);
  return index;
}
