/* A C program that includes the header and calls the shared object: the interface is plain C
 * and the library answers with the build constants it was configured with. */
#include <stdio.h>

#include "nembra.h"

int main(void) {
  if (nembra_dim() != EXPECTED_DIM || nembra_routing_bits() != EXPECTED_ROUTING_BITS) {
    fprintf(stderr, "unexpected build constants %llu / %llu\n",
            (unsigned long long)nembra_dim(), (unsigned long long)nembra_routing_bits());
    return 1;
  }
  return 0;
}
