/*
 * Reads the calling thread's stack size from its pthread attributes, giving 0 when those cannot be
 * obtained.
 */
#include <pthread.h>

#include "thread_stack.h"

namespace nembra::test {

std::size_t current_thread_stack_size() {
  std::size_t size = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    // Attributes filled by pthread_getattr_np must be destroyed after use.
    pthread_attr_destroy(&attributes);
  }
  return size;
}

}  // namespace nembra::test
