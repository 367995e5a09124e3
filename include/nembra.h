/*
 * nembra: approximate nearest-neighbour search by inner product over vectors of
 * nembra_dim() f32 values. Each shared library (libnembra-d256.so on Linux, nembra-d256.dll on
 * Windows, ...) is one build with a fixed dimension, routing width and CPU level, and exports
 * exactly these functions.
 *
 * CPU level: on a processor that lacks the build's level (x86-64-v3: AVX2, FMA, BMI1, BMI2,
 * F16C, LZCNT, MOVBE and the x86-64-v2 features; x86-64-v4: those and AVX-512 F, BW, CD, DQ and
 * VL), or under an operating system that does not save the registers they use,
 * nembra_index_create, nembra_index_load and nembra_context_create return null; they check
 * with cpuid and xgetbv on every call, before any code of the level runs. nembra_dim,
 * nembra_routing_bits and the two destroy calls work on any x86-64 processor, and loading the
 * library runs nothing of it.
 *
 * The caller owns every array and string it passes; the library reads them during the call
 * only. Handles are never null except where a function says so. The library keeps no global
 * state, takes no locks, prints nothing and never ends the process on a failure.
 *
 * Threads: the searches (nembra_search, nembra_search_filtered, nembra_search_batch),
 * nembra_context_create, nembra_index_save, nembra_index_len and nembra_index_memory_bytes only
 * read the index, so any number may run at once on one index, each single search with its own
 * context. nembra_index_add, nembra_index_add_batch, nembra_index_remove and
 * nembra_index_destroy change the index: they must not overlap any other call on the same
 * index.
 */
#ifndef NEMBRA_H
#define NEMBRA_H

#include <stdint.h>

/* The version of this header and of the libraries built with it. The major version changes
 * only with an incompatible change of the interface or of the index file, and is the number in
 * each shared object's SONAME (libnembra-d768.so.1). */
#define NEMBRA_VERSION_MAJOR 1
#define NEMBRA_VERSION_MINOR 0
#define NEMBRA_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(NEMBRA_BUILDING_LIBRARY)
#define NEMBRA_API __declspec(dllexport)
#else
#define NEMBRA_API __declspec(dllimport)
#endif
#elif defined(NEMBRA_BUILDING_LIBRARY)
#define NEMBRA_API __attribute__((visibility("default")))
#else
#define NEMBRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An index of vectors under 64-bit ids. */
typedef struct nembra_index nembra_index;
/* Working memory of one search at a time; one per searching thread. */
typedef struct nembra_context nembra_context;

/* Results of the calls that report success or failure. */
enum nembra_status {
  nembra_status_ok = 0,
  nembra_status_failed = -1,
  nembra_status_duplicate_id = -2 /* an id to be added is already live, or repeated */
};

/* The build's vector dimension. */
NEMBRA_API uint64_t nembra_dim(void);

/* The build's number of routing bits. */
NEMBRA_API uint64_t nembra_routing_bits(void);

/* A new empty index whose random rotation is drawn from `seed` (the same seed gives the same
 * index in the same build). Insertions search with a beam of max(ef_construction, 32).
 * Returns null when memory runs out, or on a processor without the build's CPU level (above). */
NEMBRA_API nembra_index* nembra_index_create(uint64_t ef_construction, uint64_t seed);

/* Frees an index; null is ignored. Contexts made for it stay valid to destroy. */
NEMBRA_API void nembra_index_destroy(nembra_index* index);

/* Adds `vector` (nembra_dim() values) under `id`. Returns 0; -2 when the id is already live
 * (nothing changes); -1 when memory runs out (the index is as before the call). NaN and
 * infinite values are accepted (the vector's scores may then be NaN; see nembra_search). */
NEMBRA_API int32_t nembra_index_add(nembra_index* index, uint64_t id, const float* vector);

/* Adds `count` vectors (count * nembra_dim() values, back to back) under `ids`, preparing them
 * on up to `threads` worker threads (0 and 1: the calling thread; never more than one per item
 * of a chunk, so at most min(count, 1024), and nothing is sized for more). Returns 0; -2 when an
 * id is already live or repeated within `ids` (nothing changes); -1 on a failure, which keeps
 * the items added before it. The result does not depend on `threads`, except that a value so
 * large that arrays of one entry per thread could not be sized at all (from 2^52 on in some
 * builds) gives -1, even for count 0. */
NEMBRA_API int32_t nembra_index_add_batch(nembra_index* index, const uint64_t* ids,
                                          const float* vectors, uint64_t count,
                                          uint64_t threads);

/* Removes a live id. Returns 0, or -1 when the id is not live or memory runs out (nothing
 * changes). The id may be added again later. */
NEMBRA_API int32_t nembra_index_remove(nembra_index* index, uint64_t id);

/* Number of live vectors. */
NEMBRA_API uint64_t nembra_index_len(const nembra_index* index);

/* Estimate of the heap bytes the index holds, from its fixed parts and the capacities of its
 * lists and maps. Removals never lower it. */
NEMBRA_API uint64_t nembra_index_memory_bytes(const nembra_index* index);

/* A search context with beam width `ef`, sized for the index as it is now: it serves
 * nembra_search while no more vectors have been added to the index in all, removed ones
 * included, than when it was made (a context made on an empty index serves one). After further
 * additions, make a new context: nembra_search with an outgrown context returns 0 and writes
 * nothing. Returns null for ef 0, when memory runs out, or on a processor without the build's
 * CPU level (above). Index and context may be destroyed in either order. */
NEMBRA_API nembra_context* nembra_context_create(const nembra_index* index, uint64_t ef);

/* Frees a context; null is ignored. */
NEMBRA_API void nembra_context_destroy(nembra_context* context);

/* The up to min(k, 256) ids with the highest inner products with `query` (nembra_dim()
 * values), found approximately, best first, with their scores (estimated inner products). A
 * search gives at most the context's ef results, and removed vectors still take places in its
 * beam, so it may give fewer than k although the index holds k live vectors. Returns the number
 * n written to out_ids[0..n) and out_scores[0..n); nothing beyond n is written. The context
 * serves one search at a time. A NaN score (a stored vector with an infinite value, or with
 * values whose products pass the f32 range, can have one) ranks below every number: it is
 * given only when fewer numbers are, and after them; the same holds in every search call. */
NEMBRA_API uint64_t nembra_search(const nembra_index* index, nembra_context* context,
                                  const float* query, uint64_t k, uint64_t* out_ids,
                                  float* out_scores);

/* Like nembra_search, restricted to the `n_allow` ids of `allow_ids`: every listed live id is
 * scored (an id listed twice is scored twice), others are skipped; no graph is walked. Any
 * context of the build serves, whatever its ef and whatever index it was made for. Returns the
 * number written, at most min(k, 256). */
NEMBRA_API uint64_t nembra_search_filtered(const nembra_index* index, nembra_context* context,
                                           const float* query, const uint64_t* allow_ids,
                                           uint64_t n_allow, uint64_t k, uint64_t* out_ids,
                                           float* out_scores);

/* Searches `nq` queries (nq * nembra_dim() values) with beam width `ef` on up to `threads`
 * worker threads. Query q's results, those nembra_search gives with a context of that ef but
 * with k not capped at 256, go to out_ids[q*k ..] and out_scores[q*k ..], their number (at
 * most min(k, ef)) to out_counts[q]; the rest of each row is left as it was. ef 0 gives no
 * results. Returns 0, or -1 when nq * k reaches 2^60 or on a failure (then out_ids and
 * out_scores are untouched, while out_counts may hold the counts of some queries). */
NEMBRA_API int32_t nembra_search_batch(const nembra_index* index, const float* queries,
                                       uint64_t nq, uint64_t k, uint64_t ef, uint64_t threads,
                                       uint64_t* out_ids, float* out_scores,
                                       uint64_t* out_counts);

/* Writes the index to the file at `path` (NUL-terminated UTF-8). The file is replaced as a
 * whole: the bytes go to a new file in the same directory, which takes the path's place once
 * every byte is on stable storage, so a save that fails leaves what was at the path before.
 * A symbolic link at the path stays and its target is replaced; a replaced file keeps its
 * permissions. A directory or other non-regular file at the path, or a file the caller may
 * not write, gives -1. Returns 0 or -1. A save cut short by the end of the process (killed,
 * or the machine stopping) leaves at the path the old file or the complete new one, but may
 * leave its new file, named .nembra-<16 hex digits>.tmp, in that directory: nothing removes
 * it, and it may be deleted.
 * On Windows the path becomes UTF-16 for the wide file calls, and both / and \ separate
 * its parts. A file that another process holds open without delete sharing cannot be replaced
 * (-1, the old file kept), nor can a read-only one. The new file gets the access rights that its
 * directory gives new files (an access list set on the old file alone is not carried over). A
 * symbolic link whose target is missing gives -1. */
NEMBRA_API int32_t nembra_index_save(const nembra_index* index, const char* path);

/* Reads an index file written by a build with the same dimension and routing width, on either
 * system: the file's bytes are the same on Linux and Windows. `path` is NUL-terminated UTF-8.
 * Returns a new index, or null when the file cannot be read or is not a valid index file, or on
 * a processor without the build's CPU level (above).
 * What a load checks: first the header against the file's length (magic, dim, max_degree,
 * routing bits, storage kind, slot count, entry point, layer count), reading nothing more of a
 * file it refuses; then that every section is whole, every count, slot and neighbour is in
 * range, and the graph has the shape searches rely on. What it does not check: ids repeated
 * in the file (two live slots with one id load; the id finds the later slot, while
 * nembra_index_len counts both), the values of the stored vectors, codes, factors and
 * matrices, and anything after a valid file, which is ignored. Every check is made before
 * anything of the index is built.
 * What a load reads and holds: it takes the file's length once and reads the first
 * min(length, L) bytes into one buffer of exactly that size, where L is the largest file the
 * header permits (its fixed sections exactly, every layer holding every slot with 32
 * neighbours, every slot removed and every metadata string 65535 bytes long); bytes past that
 * are neither read nor held. So a load needs at most the file's size on top of the new index,
 * and a file it refuses as cut or inconsistent no more than that buffer and two bitsets of one
 * bit a slot. The index is parsed from those bytes alone: one that does not lie whole in them
 * is refused as cut, and whatever follows a valid index is ignored. A file that changes while
 * it is read: where it ends before those bytes have been read, the load gives null, even when
 * the index itself lay whole before the end; where it is cut only beyond them, or grows, the
 * load reads those bytes and no others, and a valid index in them loads. */
NEMBRA_API nembra_index* nembra_index_load(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* NEMBRA_H */
