/* A complete program over the nembra C interface: it builds an index from generated vectors,
 * searches it, removes the best match, searches among a list of allowed ids and answers several
 * queries in one batch call, saves the index, loads it back and searches the loaded copy,
 * checking the result of every call. It works with any of the seven libraries: the
 * vectors have as many values as nembra_dim() says.
 *
 * Usage: nembra_example [index file]   (default: nembra_example.idx in the current directory)
 * The index is saved to that file and the file removed at the end. So that it never replaces or
 * removes a file it did not make, the program refuses to start when the file already exists.
 * Exit status: 0 when every step worked, 1 otherwise (also when it refuses to start). */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "nembra.h"

enum { vector_count = 2000, k = 5, ef = 64, batch_threads = 4, batch_queries = 3 };

/* Everything the program allocates, freed in one place whatever step fails. */
struct example {
  uint64_t dim;
  uint64_t* ids;
  float* vectors;
  nembra_index* index;
  nembra_context* context;
  nembra_index* loaded;
  nembra_context* loaded_context;
  uint64_t removed; /* the id search_and_remove removed */
  int saved;
};

/* A search's results. */
struct results {
  uint64_t n;
  uint64_t ids[k];
  float scores[k];
};

/* xorshift64: the same vectors on every run, without depending on the C library's rand(). */
static uint64_t next_random(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

/* `count` vectors of `dim` values, uniform in [-1, 1), back to back. */
static void fill_vectors(float* vectors, uint64_t count, uint64_t dim) {
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (uint64_t i = 0; i < count * dim; ++i) {
    vectors[i] = (float)(next_random(&state) >> 40) / (float)(1u << 23) - 1.0f;
  }
}

/* Prints what a failed status of `call` means; returns 1 when the status is a failure. */
static int failed(int32_t status, const char* call) {
  if (status == nembra_status_ok) return 0;
  if (status == nembra_status_duplicate_id) {
    fprintf(stderr, "%s: an id is already in the index, or given twice\n", call);
  } else {
    fprintf(stderr, "%s failed (status %" PRId32 ")\n", call, status);
  }
  return 1;
}

static void print_results(const char* title, const struct results* r) {
  printf("%s:", title);
  for (uint64_t i = 0; i < r->n; ++i) printf(" %" PRIu64 " (%.2f)", r->ids[i], r->scores[i]);
  printf("\n");
}

/* A search context of beam width `ef` for `index` as it is now; null (said on stderr) when
 * memory runs out. */
static nembra_context* new_context(const nembra_index* index) {
  nembra_context* context = nembra_context_create(index, ef);
  if (context == NULL) fprintf(stderr, "nembra_context_create: out of memory\n");
  return context;
}

/* Creates the index and adds every vector in one batch, on a few threads. */
static int build_index(struct example* e) {
  e->ids = (uint64_t*)malloc(vector_count * sizeof *e->ids);
  e->vectors = (float*)malloc(vector_count * e->dim * sizeof *e->vectors);
  if (e->ids == NULL || e->vectors == NULL) {
    fprintf(stderr, "out of memory for the example's vectors\n");
    return 1;
  }
  for (uint64_t i = 0; i < vector_count; ++i) e->ids[i] = 1000 + i;
  fill_vectors(e->vectors, vector_count, e->dim);

  e->index = nembra_index_create(/* ef_construction */ 64, /* seed */ 42);
  if (e->index == NULL) {
    fprintf(stderr, "nembra_index_create: out of memory\n");
    return 1;
  }
  if (failed(nembra_index_add_batch(e->index, e->ids, e->vectors, vector_count, batch_threads),
             "nembra_index_add_batch")) {
    return 1;
  }
  printf("%" PRIu64 " vectors, about %" PRIu64 " bytes\n", nembra_index_len(e->index),
         nembra_index_memory_bytes(e->index));
  return 0;
}

/* Searches for `query`, removes the best match and searches again into `after`. */
static int search_and_remove(struct example* e, const float* query, struct results* after) {
  /* A context serves searches on the index as it is now: it is made after the additions. */
  e->context = new_context(e->index);
  if (e->context == NULL) return 1;
  struct results best;
  best.n = nembra_search(e->index, e->context, query, k, best.ids, best.scores);
  if (best.n == 0) {
    fprintf(stderr, "nembra_search found nothing\n");
    return 1;
  }
  print_results("best matches", &best);

  /* A removal adds nothing, so the context still serves. */
  if (failed(nembra_index_remove(e->index, best.ids[0]), "nembra_index_remove")) return 1;
  e->removed = best.ids[0];
  after->n = nembra_search(e->index, e->context, query, k, after->ids, after->scores);
  print_results("after removing the best", after);
  for (uint64_t i = 0; i < after->n; ++i) {
    if (after->ids[i] == best.ids[0]) {
      fprintf(stderr, "the removed id %" PRIu64 " was found again\n", best.ids[0]);
      return 1;
    }
  }
  return 0;
}

/* Searches among the ids 1000 to 1019 only: the results are some of them, and never the removed
 * id, whether or not it is listed. */
static int search_allowed(struct example* e, const float* query) {
  uint64_t allowed[20];
  for (uint64_t i = 0; i < 20; ++i) allowed[i] = 1000 + i;
  struct results r;
  r.n = nembra_search_filtered(e->index, e->context, query, allowed, 20, k, r.ids, r.scores);
  print_results("among the ids 1000 to 1019", &r);
  for (uint64_t i = 0; i < r.n; ++i) {
    if (r.ids[i] < 1000 || r.ids[i] >= 1020 || r.ids[i] == e->removed) {
      fprintf(stderr, "nembra_search_filtered found %" PRIu64 "\n", r.ids[i]);
      return 1;
    }
  }
  if (r.n != k) {
    fprintf(stderr, "nembra_search_filtered found %" PRIu64 " ids, not %d\n", r.n, k);
    return 1;
  }
  return 0;
}

/* Answers the batch_queries queries that start at `queries` (back to back) in one call on a
 * few threads. Query q's results fill row q of k entries; row 0 must be what a single search
 * for the first query gave (`single`), since the batch searches with the same ef. */
static int search_batch(struct example* e, const float* queries, const struct results* single) {
  uint64_t ids[batch_queries * k], counts[batch_queries];
  float scores[batch_queries * k];
  if (failed(nembra_search_batch(e->index, queries, batch_queries, k, ef, batch_threads, ids,
                                 scores, counts),
             "nembra_search_batch")) {
    return 1;
  }
  for (uint64_t q = 0; q < batch_queries; ++q) {
    printf("batch query %" PRIu64 ": %" PRIu64 " results, best %" PRIu64 " (%.2f)\n", q,
           counts[q], ids[q * k], scores[q * k]);
  }
  int same = counts[0] == single->n;
  for (uint64_t i = 0; same && i < counts[0]; ++i) {
    same = ids[i] == single->ids[i] && scores[i] == single->scores[i];
  }
  if (!same) {
    fprintf(stderr, "the batch answers the first query differently from nembra_search\n");
    return 1;
  }
  return 0;
}

/* Saves the index to `path`, loads it into a new index and checks that the loaded copy answers
 * `query` exactly as the saved index did (`expected`): the file holds the whole index. */
static int save_and_reload(struct example* e, const char* path, const float* query,
                           const struct results* expected) {
  if (failed(nembra_index_save(e->index, path), "nembra_index_save")) return 1;
  e->saved = 1;
  e->loaded = nembra_index_load(path);
  if (e->loaded == NULL) {
    fprintf(stderr, "nembra_index_load: cannot read %s as an index of this library\n", path);
    return 1;
  }
  e->loaded_context = new_context(e->loaded);
  if (e->loaded_context == NULL) return 1;
  struct results again;
  again.n = nembra_search(e->loaded, e->loaded_context, query, k, again.ids, again.scores);
  print_results("after saving and loading", &again);
  int same = again.n == expected->n;
  for (uint64_t i = 0; same && i < again.n; ++i) {
    same = again.ids[i] == expected->ids[i] && again.scores[i] == expected->scores[i];
  }
  if (!same) {
    fprintf(stderr, "the loaded index answers differently from the saved one\n");
    return 1;
  }
  return 0;
}

/* True when a file lies at `path`. Standard C tests that only by opening it, and "rb" does not
 * see a file this user may write but not read ("r+b" needs both): the save would replace such a
 * file and the program then remove it. One the user may not write, the save leaves as it was. */
static int file_exists(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 0;
  fclose(file);
  return 1;
}

static int run(struct example* e, const char* path) {
  printf("nembra %d.%d.%d, %" PRIu64 " dimensions, %" PRIu64 " routing bits\n",
         NEMBRA_VERSION_MAJOR, NEMBRA_VERSION_MINOR, NEMBRA_VERSION_PATCH, e->dim,
         nembra_routing_bits());
  if (build_index(e) != 0) return 1;
  const float* query = e->vectors + 7 * e->dim; /* the values stored under id 1007 */
  struct results after_removal;
  if (search_and_remove(e, query, &after_removal) != 0) return 1;
  if (search_allowed(e, query) != 0) return 1;
  /* The queries are the values stored under ids 1007, 1008 and 1009. */
  if (search_batch(e, query, &after_removal) != 0) return 1;
  return save_and_reload(e, path, query, &after_removal);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "nembra_example.idx";
  if (file_exists(path)) {
    fprintf(stderr, "nembra_example: %s already exists; give another path or remove it\n", path);
    return 1;
  }
  struct example e = {0};
  e.dim = nembra_dim();
  const int status = run(&e, path);

  /* Index and context may be destroyed in either order; null handles are ignored. */
  nembra_context_destroy(e.loaded_context);
  nembra_context_destroy(e.context);
  nembra_index_destroy(e.loaded);
  nembra_index_destroy(e.index);
  free(e.vectors);
  free(e.ids);
  if (e.saved) remove(path);
  return status;
}
