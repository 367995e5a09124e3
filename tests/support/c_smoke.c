/* A C program that includes the header and calls the shared object: the interface is plain C,
 * the library answers with the build constants it was configured with, and an index can be
 * created, inspected and destroyed through it. */
#include <stdio.h>

#include "nembra.h"

int main(void) {
  if (nembra_dim() != EXPECTED_DIM || nembra_routing_bits() != EXPECTED_ROUTING_BITS) {
    fprintf(stderr, "unexpected build constants %llu / %llu\n",
            (unsigned long long)nembra_dim(), (unsigned long long)nembra_routing_bits());
    return 1;
  }

  nembra_index* index = nembra_index_create(0, 42);
  if (index == NULL) {
    fprintf(stderr, "nembra_index_create returned null\n");
    return 1;
  }
  const uint64_t rotation_bytes = 4 * (uint64_t)EXPECTED_DIM * EXPECTED_DIM;
  if (nembra_index_len(index) != 0 || nembra_index_memory_bytes(index) <= rotation_bytes) {
    fprintf(stderr, "a new index reports %llu vectors and %llu bytes\n",
            (unsigned long long)nembra_index_len(index),
            (unsigned long long)nembra_index_memory_bytes(index));
    nembra_index_destroy(index);
    return 1;
  }
  nembra_index_destroy(index);
  nembra_index_destroy(NULL);
  return 0;
}
