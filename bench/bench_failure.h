// The benchmark's one kind of error: a step that cannot go on, with what to tell the user.
#pragma once

#include <stdexcept>

namespace nembra_bench {

struct bench_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace nembra_bench
