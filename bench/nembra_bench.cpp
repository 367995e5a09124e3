// The benchmark program: loads one deliverable's shared object, builds an index from generated
// (or .fvecs) data through the C interface and reports recall against brute-force inner
// product, query throughput and latency, build rate and memory.
//
//   nembra_bench [--deliverable d256] [--n 100000] [--queries 1000] [--k 10]
//                [--ef 16,32,64,128,256] [--threads N] [--clusters n/100] [--seed 1]
//                [--data base.fvecs] [--query-file queries.fvecs] [--single-adds] [--file-io]
//                [--lib-dir DIR] [--help]
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nembra.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The C interface as loaded from one shared object.
struct library {
  void* handle = nullptr;
  decltype(&nembra_dim) dim = nullptr;
  decltype(&nembra_routing_bits) routing_bits = nullptr;
  decltype(&nembra_index_create) index_create = nullptr;
  decltype(&nembra_index_destroy) index_destroy = nullptr;
  decltype(&nembra_index_add) index_add = nullptr;
  decltype(&nembra_index_add_batch) index_add_batch = nullptr;
  decltype(&nembra_index_memory_bytes) index_memory_bytes = nullptr;
  decltype(&nembra_context_create) context_create = nullptr;
  decltype(&nembra_context_destroy) context_destroy = nullptr;
  decltype(&nembra_search) search = nullptr;
  decltype(&nembra_search_batch) search_batch = nullptr;
  decltype(&nembra_index_save) index_save = nullptr;
  decltype(&nembra_index_load) index_load = nullptr;

  // False, with a message, when the file cannot be loaded or lacks one of the exports used.
  bool open(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
      return false;
    }
    return bind(dim, "nembra_dim") && bind(routing_bits, "nembra_routing_bits") &&
           bind(index_create, "nembra_index_create") &&
           bind(index_destroy, "nembra_index_destroy") && bind(index_add, "nembra_index_add") &&
           bind(index_add_batch, "nembra_index_add_batch") &&
           bind(index_memory_bytes, "nembra_index_memory_bytes") &&
           bind(context_create, "nembra_context_create") &&
           bind(context_destroy, "nembra_context_destroy") && bind(search, "nembra_search") &&
           bind(search_batch, "nembra_search_batch") && bind(index_save, "nembra_index_save") &&
           bind(index_load, "nembra_index_load");
  }

 private:
  template <class F>
  bool bind(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    if (function == nullptr) std::fprintf(stderr, "the library does not export %s\n", name);
    return function != nullptr;
  }
};

struct options {
  std::string deliverable = "d256";
  std::string lib_dir;
  std::uint64_t n = 100000;
  std::uint64_t queries = 1000;
  std::uint64_t k = 10;
  std::vector<std::uint64_t> efs = {16, 32, 64, 128, 256};
  std::uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t clusters = 0;  // 0: one cluster per 100 vectors
  std::uint64_t seed = 1;
  std::string data_file;
  std::string query_file;
  bool single_adds = false;
  bool file_io = false;
};

constexpr const char* usage_text =
    "usage: nembra_bench [--deliverable dNNN] [--n N] [--queries Q] [--k K]\n"
    "  [--ef a,b,c] [--threads T] [--clusters C] [--seed S] [--data base.fvecs]\n"
    "  [--query-file queries.fvecs] [--single-adds] [--file-io] [--lib-dir DIR] [--help]\n";

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "%s\n%s", problem.c_str(), usage_text);
  std::exit(2);
}

std::uint64_t parse_count(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage("not a number");
  return value;
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value after " + flag);
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::fputs(usage_text, stdout);
      std::exit(0);
    } else if (flag == "--deliverable") {
      o.deliverable = value();
    } else if (flag == "--lib-dir") {
      o.lib_dir = value();
    } else if (flag == "--n") {
      o.n = parse_count(value());
    } else if (flag == "--queries") {
      o.queries = parse_count(value());
    } else if (flag == "--k") {
      o.k = parse_count(value());
    } else if (flag == "--ef") {
      o.efs.clear();
      std::string list = value();
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        o.efs.push_back(parse_count(list.substr(start, comma - start).c_str()));
        start = comma + 1;
      }
    } else if (flag == "--threads") {
      o.threads = std::max<std::uint64_t>(1, parse_count(value()));
    } else if (flag == "--clusters") {
      o.clusters = std::max<std::uint64_t>(1, parse_count(value()));
    } else if (flag == "--seed") {
      o.seed = parse_count(value());
    } else if (flag == "--data") {
      o.data_file = value();
    } else if (flag == "--query-file") {
      o.query_file = value();
    } else if (flag == "--single-adds") {
      o.single_adds = true;
    } else if (flag == "--file-io") {
      o.file_io = true;
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.n == 0) usage("--n must be at least 1");
  if (o.queries == 0) usage("--queries must be at least 1");
  if (o.k == 0) usage("--k must be at least 1");
  if (o.clusters == 0) o.clusters = std::max<std::uint64_t>(1, o.n / 100);
  return o;
}

// Whether this machine can run the CPU level the deliverable is built for (config/).
bool machine_runs(const std::string& deliverable) {
  const std::string levels = NEMBRA_BENCH_LEVELS;
  const std::size_t at = levels.find(deliverable + "=");
  if (at == std::string::npos) usage("unknown deliverable " + deliverable);
  const std::size_t begin = at + deliverable.size() + 1;
  const std::string level = levels.substr(begin, levels.find(',', begin) - begin);
  __builtin_cpu_init();
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                  __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                  __builtin_cpu_supports("avx512vl");
  if (level == "x86-64-v4") return v4;
  if (level == "x86-64-v3") return v3;
  return true;
}

std::string default_lib_dir() {
  std::error_code ignored;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return (self.parent_path().parent_path() / "lib").string();
}

// A progress line for long phases, rewritten in place at most a few times a second.
class progress {
 public:
  progress(const char* what, std::uint64_t total) : what_(what), total_(total) {}
  void update(std::uint64_t done) {
    if (seconds_since(last_) < 0.5 && done < total_) return;
    last_ = clock_type::now();
    std::fprintf(stderr, "\r  %s: %" PRIu64 " / %" PRIu64 "   ", what_, done, total_);
    if (done >= total_) std::fprintf(stderr, "\n");
  }

 private:
  const char* what_;
  std::uint64_t total_;
  clock_type::time_point last_ = clock_type::now() - std::chrono::seconds(1);
};

// Runs body(i) for i in [0, count) on `threads` threads, each taking a contiguous share.
void parallel_for(std::uint64_t count, std::uint64_t threads,
                  const std::function<void(std::uint64_t begin, std::uint64_t end)>& body) {
  threads = std::max<std::uint64_t>(1, std::min(threads, count));
  std::vector<std::thread> pool;
  for (std::uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back(body, count * t / threads, count * (t + 1) / threads);
  }
  for (auto& thread : pool) thread.join();
}

// Vectors are drawn in blocks of this many, each block from a generator of its own seeded by
// its first position, so the data depends on the seed alone and not on how many threads draw it.
constexpr std::uint64_t generation_block = 1024;

// Clustered Gaussian data: centres drawn from N(0, 1), points = centre + N(0, 0.35^2) noise.
// Queries are drawn the same way, so a query's nearest vectors are the members of its cluster
// with the largest inner products; with clusters of about 100 vectors the top 10 is a real
// choice among near points.
std::vector<float> generate(std::uint64_t count, std::uint64_t dim, std::uint64_t clusters,
                            std::uint64_t seed, std::uint64_t stream) {
  std::mt19937_64 centre_random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = normal(centre_random);
  std::vector<float> data(count * dim);
  const std::uint64_t blocks = (count + generation_block - 1) / generation_block;
  parallel_for(blocks, std::thread::hardware_concurrency(), [&](std::uint64_t first_block,
                                                                std::uint64_t end_block) {
    for (std::uint64_t block = first_block; block < end_block; ++block) {
      const std::uint64_t begin = block * generation_block;
      const std::uint64_t end = std::min(count, begin + generation_block);
      std::mt19937_64 random(seed * 1000003 + stream * 7919 + begin);
      std::normal_distribution<float> noise(0.0f, 0.35f);
      std::uniform_int_distribution<std::uint64_t> pick(0, clusters - 1);
      for (std::uint64_t i = begin; i < end; ++i) {
        const float* centre = &centres[pick(random) * dim];
        for (std::uint64_t j = 0; j < dim; ++j) data[i * dim + j] = centre[j] + noise(random);
      }
    }
  });
  return data;
}

std::vector<float> read_fvecs(const std::string& path, std::uint64_t dim, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot open " + path);
  std::vector<float> data;
  for (std::uint64_t i = 0; i < limit; ++i) {
    std::int32_t d = 0;
    if (!in.read(reinterpret_cast<char*>(&d), 4)) break;
    if (static_cast<std::uint64_t>(d) != dim) usage(path + ": dimension differs from the build");
    const std::size_t at = data.size();
    data.resize(at + dim);
    if (!in.read(reinterpret_cast<char*>(&data[at]), dim * 4)) usage(path + ": truncated");
  }
  if (data.empty()) usage(path + ": no vectors");
  return data;
}

// The exact top k ids (positions in `base`) of each query by inner product.
std::vector<std::vector<std::uint64_t>> brute_force(const std::vector<float>& base,
                                                    const std::vector<float>& queries,
                                                    std::uint64_t dim, std::uint64_t k,
                                                    std::uint64_t threads) {
  const std::uint64_t n = base.size() / dim, nq = queries.size() / dim;
  std::vector<std::vector<std::uint64_t>> truth(nq);
  std::atomic<std::uint64_t> done{0};
  progress shown("ground truth (queries)", nq);
  parallel_for(nq, threads, [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<std::pair<float, std::uint64_t>> scored(n);
    for (std::uint64_t q = begin; q < end; ++q) {
      const float* query = &queries[q * dim];
      for (std::uint64_t i = 0; i < n; ++i) {
        double s = 0;
        const float* v = &base[i * dim];
        for (std::uint64_t j = 0; j < dim; ++j) s += double(v[j]) * query[j];
        scored[i] = {static_cast<float>(s), i};
      }
      const std::uint64_t top = std::min(k, n);
      std::partial_sort(scored.begin(), scored.begin() + top, scored.end(),
                        [](auto& a, auto& b) { return a.first > b.first; });
      for (std::uint64_t i = 0; i < top; ++i) truth[q].push_back(scored[i].second);
      const std::uint64_t now = ++done;
      if (begin == 0) shown.update(now);
    }
  });
  shown.update(nq);
  return truth;
}

// The nearest-rank percentile: the smallest value that at least a share p of the values do not
// exceed (the 990th of 1000 for p 0.99).
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * values.size()));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The vectors measured: the base set and the queries, each generated or read from a file.
struct workload {
  std::uint64_t dim = 0;
  std::vector<float> base, queries;
  std::uint64_t n() const { return base.size() / dim; }
  std::uint64_t nq() const { return queries.size() / dim; }
};

workload load_workload(const options& o, std::uint64_t dim) {
  workload w;
  w.dim = dim;
  w.base = o.data_file.empty() ? generate(o.n, dim, o.clusters, o.seed, 0)
                               : read_fvecs(o.data_file, dim, o.n);
  w.queries = o.query_file.empty() ? generate(o.queries, dim, o.clusters, o.seed, 1)
                                   : read_fvecs(o.query_file, dim, o.queries);
  const std::string base_source =
      o.data_file.empty() ? "clustered Gaussian" : "from " + o.data_file;
  // Generated queries come from the generator's clusters, which have nothing to do with a data
  // file's vectors: said, so that a low recall is not taken for the index's.
  const std::string query_source =
      !o.query_file.empty() ? "from " + o.query_file
      : o.data_file.empty() ? "clustered Gaussian, the same clusters"
                            : "generated clustered Gaussian, unrelated to the data file; "
                              "--query-file gives queries of its own";
  std::printf("data: %" PRIu64 " vectors (%s), %" PRIu64 " queries (%s)\n", w.n(),
              base_source.c_str(), w.nq(), query_source.c_str());
  return w;
}

// Adds every base vector under its position as id, in batches or one call each, and reports the
// rate and the memory. False, with a message, when an addition fails.
bool build_index(const library& lib, nembra_index* index, const workload& w, const options& o) {
  const std::uint64_t n = w.n(), dim = w.dim;
  std::vector<std::uint64_t> ids(n);
  for (std::uint64_t i = 0; i < n; ++i) ids[i] = i;
  const auto start = clock_type::now();
  if (o.single_adds) {
    progress shown("adding (one at a time)", n);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (lib.index_add(index, ids[i], &w.base[i * dim]) != 0) {
        std::fprintf(stderr, "nembra_index_add failed\n");
        return false;
      }
      shown.update(i + 1);
    }
  } else {
    progress shown("adding (batches)", n);
    const std::uint64_t step = 8192;
    for (std::uint64_t done = 0; done < n; done += step) {
      const std::uint64_t count = std::min(step, n - done);
      if (lib.index_add_batch(index, &ids[done], &w.base[done * dim], count, o.threads) != 0) {
        std::fprintf(stderr, "nembra_index_add_batch failed\n");
        return false;
      }
      shown.update(done + count);
    }
  }
  const double build_seconds = seconds_since(start);
  std::printf("build: %.2f s, %.0f vectors/s (%s)\n", build_seconds, n / build_seconds,
              o.single_adds ? "nembra_index_add" : "nembra_index_add_batch");
  const double bytes = static_cast<double>(lib.index_memory_bytes(index));
  std::printf("memory: %.1f MiB, %.0f bytes per vector\n", bytes / 1048576.0, bytes / n);
  return true;
}

// Saves the index to a file in the working directory, loads it back and reports both rates.
bool file_io_phase(const library& lib, nembra_index* index, const options& o) {
  const std::string path = "nembra_bench_" + o.deliverable + ".idx";
  clock_type::time_point start = clock_type::now();
  if (lib.index_save(index, path.c_str()) != 0) {
    std::fprintf(stderr, "nembra_index_save failed\n");
    return false;
  }
  const double save_seconds = seconds_since(start);
  const double megabytes = std::filesystem::file_size(path) / 1e6;
  start = clock_type::now();
  nembra_index* loaded = lib.index_load(path.c_str());
  const double load_seconds = seconds_since(start);
  if (loaded == nullptr) {
    std::fprintf(stderr, "nembra_index_load failed\n");
    return false;
  }
  std::printf("\nfile: %.1f MB; save %.2f s (%.0f MB/s), load %.2f s (%.0f MB/s)\n", megabytes,
              save_seconds, megabytes / save_seconds, load_seconds, megabytes / load_seconds);
  lib.index_destroy(loaded);
  std::filesystem::remove(path);
  return true;
}

// One row of the search table: a beam width's recall and speed.
struct search_row {
  double recall = 0;          // mean share of the true top k found
  double single_qps = 0;      // one thread, one context
  double mean_us = 0, p99_us = 0;
  double parallel_qps = 0;    // every thread, a context each
  double batch_qps = 0;       // nembra_search_batch; 0 when it failed
};

// The share of the true top k among the `count` ids found.
double recall_of(const std::vector<std::uint64_t>& truth, const std::uint64_t* found,
                 std::uint64_t count) {
  std::uint64_t hits = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    hits += std::count(truth.begin(), truth.end(), found[i]);
  }
  return double(hits) / std::max<std::size_t>(1, truth.size());
}

// False, with a message, when a context cannot be made.
bool measure_single(const library& lib, nembra_index* index, const workload& w,
                    const std::vector<std::vector<std::uint64_t>>& truth, std::uint64_t ef,
                    std::uint64_t k, search_row& row) {
  nembra_context* context = lib.context_create(index, ef);
  if (context == nullptr) {
    std::fprintf(stderr, "nembra_context_create failed\n");
    return false;
  }
  const std::uint64_t nq = w.nq();
  // Results are kept and scored after the timed loop, which holds only the searches.
  std::vector<std::uint64_t> ids(nq * k), counts(nq);
  std::vector<float> scores(k);
  std::vector<double> latencies(nq);
  const auto start = clock_type::now();
  for (std::uint64_t q = 0; q < nq; ++q) {
    const auto t0 = clock_type::now();
    counts[q] = lib.search(index, context, &w.queries[q * w.dim], k, &ids[q * k], scores.data());
    latencies[q] = seconds_since(t0) * 1e6;
  }
  row.single_qps = nq / seconds_since(start);
  lib.context_destroy(context);
  for (std::uint64_t q = 0; q < nq; ++q) row.recall += recall_of(truth[q], &ids[q * k], counts[q]);
  row.recall /= nq;
  for (double l : latencies) row.mean_us += l;
  row.mean_us /= nq;
  row.p99_us = percentile(latencies, 0.99);
  return true;
}

void measure_parallel(const library& lib, nembra_index* index, const workload& w,
                      std::uint64_t ef, const options& o, search_row& row) {
  const auto start = clock_type::now();
  parallel_for(w.nq(), o.threads, [&](std::uint64_t begin, std::uint64_t end) {
    nembra_context* own = lib.context_create(index, ef);
    if (own == nullptr) return;  // the rate then shows it
    std::vector<std::uint64_t> ids(o.k);
    std::vector<float> scores(o.k);
    for (std::uint64_t q = begin; q < end; ++q) {
      lib.search(index, own, &w.queries[q * w.dim], o.k, ids.data(), scores.data());
    }
    lib.context_destroy(own);
  });
  row.parallel_qps = w.nq() / seconds_since(start);
}

void measure_batch(const library& lib, nembra_index* index, const workload& w, std::uint64_t ef,
                   const options& o, search_row& row) {
  const std::uint64_t nq = w.nq();
  std::vector<std::uint64_t> ids(nq * o.k), counts(nq);
  std::vector<float> scores(nq * o.k);
  const auto start = clock_type::now();
  if (lib.search_batch(index, w.queries.data(), nq, o.k, ef, o.threads, ids.data(),
                       scores.data(), counts.data()) == 0) {
    row.batch_qps = nq / seconds_since(start);
  } else {
    std::fprintf(stderr, "nembra_search_batch failed\n");
  }
}

// The search table: a row per beam width of --ef.
bool search_phase(const library& lib, nembra_index* index, const workload& w, const options& o) {
  const auto truth = brute_force(w.base, w.queries, w.dim, o.k, o.threads);
  const std::string recall_header = "recall@" + std::to_string(o.k);
  std::printf("\n%6s %10s %10s %10s %10s %12s %12s\n", "ef", recall_header.c_str(), "qps(1)",
              "mean(us)", "p99(us)", "qps(all)", "qps(batch)");
  for (std::uint64_t ef : o.efs) {
    search_row row;
    if (!measure_single(lib, index, w, truth, ef, o.k, row)) return false;
    measure_parallel(lib, index, w, ef, o, row);
    measure_batch(lib, index, w, ef, o, row);
    std::printf("%6" PRIu64 " %10.4f %10.0f %10.1f %10.1f %12.0f %12.0f\n", ef, row.recall,
                row.single_qps, row.mean_us, row.p99_us, row.parallel_qps, row.batch_qps);
  }
  return true;
}

// Creates the index and runs every phase on it. False when a phase failed.
bool run(const library& lib, const options& o) {
  const std::uint64_t dim = lib.dim();
  std::printf("nembra-%s: dim %" PRIu64 ", routing bits %" PRIu64 ", %" PRIu64 " threads\n",
              o.deliverable.c_str(), dim, lib.routing_bits(), o.threads);
  const auto start = clock_type::now();
  nembra_index* index = lib.index_create(64, o.seed);
  if (index == nullptr) {
    std::fprintf(stderr, "nembra_index_create failed\n");
    return false;
  }
  std::printf("create (rotation %" PRIu64 "x%" PRIu64 "): %.3f s\n", dim, dim,
              seconds_since(start));
  std::printf("memory of an empty index: %.1f MiB\n", lib.index_memory_bytes(index) / 1048576.0);
  const workload w = load_workload(o, dim);
  const bool ok = build_index(lib, index, w, o) && (!o.file_io || file_io_phase(lib, index, o)) &&
                  search_phase(lib, index, w, o);
  lib.index_destroy(index);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  if (!machine_runs(o.deliverable)) {
    std::printf("nembra-%s is built for a CPU level this machine lacks; nothing to run.\n",
                o.deliverable.c_str());
    return 0;
  }
  const std::string lib_dir = o.lib_dir.empty() ? default_lib_dir() : o.lib_dir;
  library lib;
  if (!lib.open(lib_dir + "/libnembra-" + o.deliverable + ".so")) return 1;
  return run(lib, o) ? 0 : 1;
}
