// The benchmark program: loads one deliverable's shared object, builds an index from generated
// (or .fvecs) data through the C interface and reports recall against brute-force inner
// product, query throughput and latency, build rate and memory. `nembra_bench --help` lists
// the flags (bench_options.h).
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_failure.h"
#include "bench_options.h"
#include "nembra.h"
#include "parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;
using nembra_bench::bench_failure;
using nembra_bench::parallel_for;
using nembra_bench::share_count;

// "1 vector", "2 vectors".
std::string count_of(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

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
  decltype(&nembra_index_len) index_len = nullptr;
  decltype(&nembra_index_memory_bytes) index_memory_bytes = nullptr;
  decltype(&nembra_context_create) context_create = nullptr;
  decltype(&nembra_context_destroy) context_destroy = nullptr;
  decltype(&nembra_search) search = nullptr;
  decltype(&nembra_search_batch) search_batch = nullptr;
  decltype(&nembra_index_save) index_save = nullptr;
  decltype(&nembra_index_load) index_load = nullptr;

  // Loads the library by its SONAME, libnembra-<deliverable>.so.<major version>, the name that
  // a runtime package installs and that programs load. Throws bench_failure when it cannot be
  // loaded or lacks one of the exports used.
  void open(const std::string& directory, const std::string& deliverable) {
    const std::string path = directory + "/libnembra-" + deliverable + ".so." +
                             std::to_string(NEMBRA_VERSION_MAJOR);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // glibc's reason mostly starts with the path itself: said once.
      std::string reason = dlerror();
      if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
      throw bench_failure("cannot load " + path + ": " + reason +
                          " (--lib-dir names the directory that holds it)");
    }
    bind(path, dim, "nembra_dim");
    bind(path, routing_bits, "nembra_routing_bits");
    bind(path, index_create, "nembra_index_create");
    bind(path, index_destroy, "nembra_index_destroy");
    bind(path, index_add, "nembra_index_add");
    bind(path, index_add_batch, "nembra_index_add_batch");
    bind(path, index_len, "nembra_index_len");
    bind(path, index_memory_bytes, "nembra_index_memory_bytes");
    bind(path, context_create, "nembra_context_create");
    bind(path, context_destroy, "nembra_context_destroy");
    bind(path, search, "nembra_search");
    bind(path, search_batch, "nembra_search_batch");
    bind(path, index_save, "nembra_index_save");
    bind(path, index_load, "nembra_index_load");
  }

 private:
  template <class F>
  void bind(const std::string& path, F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    if (function == nullptr) throw bench_failure(path + " does not export " + name);
  }
};

// An index or a context of the loaded library, destroyed through it when its owner goes, on
// every path out of a phase.
using index_handle = std::unique_ptr<nembra_index, decltype(&nembra_index_destroy)>;
using context_handle = std::unique_ptr<nembra_context, decltype(&nembra_context_destroy)>;

using nembra_bench::options;

// The deliverables of config/ and their CPU levels, "d256=x86-64-v3,d384=x86-64-v3,...".
std::vector<std::string> known_deliverables() {
  std::vector<std::string> names;
  const std::string levels = NEMBRA_BENCH_LEVELS;
  for (std::size_t start = 0; start < levels.size();) {
    const std::size_t end = std::min(levels.find(',', start), levels.size());
    const std::string entry = levels.substr(start, end - start);
    if (!entry.empty()) names.push_back(entry.substr(0, entry.find('=')));
    start = end + 1;
  }
  return names;
}

// The CPUs this process may run on (its affinity mask, which taskset and cgroups narrow), or
// the machine's when the mask cannot be read.
std::uint64_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whether this machine can run the CPU level the deliverable is built for (config/).
bool machine_runs(const std::string& deliverable) {
  const std::string levels = NEMBRA_BENCH_LEVELS;
  const std::size_t begin = levels.find(deliverable + "=") + deliverable.size() + 1;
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

// A progress line for long phases, rewritten in place at most a few times a second. The line
// of the whole count is shown once, however many callers report it; a phase that ends early
// ends its line, so that what follows starts on a line of its own. One thread updates it.
class progress {
 public:
  progress(const char* what, std::uint64_t total) : what_(what), total_(total) {}
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  ~progress() {
    if (shown_ && !ended_) std::fprintf(stderr, "\n");
  }
  void update(std::uint64_t done) {
    if (ended_ || (seconds_since(last_) < 0.5 && done < total_)) return;
    last_ = clock_type::now();
    shown_ = true;
    std::fprintf(stderr, "\r  %s: %" PRIu64 " / %" PRIu64 "   ", what_, done, total_);
    if (done >= total_) {
      std::fprintf(stderr, "\n");
      ended_ = true;
    }
  }

 private:
  const char* what_;
  std::uint64_t total_;
  clock_type::time_point last_ = clock_type::now() - std::chrono::seconds(1);
  bool shown_ = false;
  bool ended_ = false;
};

// Vectors are drawn in blocks of this many, each block from a generator of its own seeded by
// its first position, so the data depends on the seed alone and not on how many threads draw it.
constexpr std::uint64_t generation_block = 1024;

// Clustered Gaussian data: centres drawn from N(0, 1), points = centre + N(0, 0.35^2) noise.
// Queries are drawn the same way, so a query's nearest vectors are the members of its cluster
// with the largest inner products; with clusters of about 100 vectors the top 10 is a real
// choice among near points.
std::vector<float> generate(std::uint64_t count, std::uint64_t dim, std::uint64_t clusters,
                            std::uint64_t seed, std::uint64_t stream, std::uint64_t threads) {
  std::mt19937_64 centre_random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = normal(centre_random);
  std::vector<float> data(count * dim);
  const std::uint64_t blocks = (count + generation_block - 1) / generation_block;
  const auto draw = [&](std::uint64_t, std::uint64_t first_block, std::uint64_t end_block) {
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
  };
  parallel_for(blocks, threads, "generating the vectors", draw);
  return data;
}

// The first `limit` vectors of an .fvecs file (each an i32 count of values, then the values as
// f32), which must have `dim` values each: `library` names the build that takes that many.
std::vector<float> read_fvecs(const std::string& path, std::uint64_t dim, std::uint64_t limit,
                              const std::string& library) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw bench_failure("cannot open " + path + ": " + std::strerror(errno));
  // Reads `bytes` bytes; false at the end of the file before the first of them. Throws when
  // the file cannot be read or ends inside them.
  const auto read = [&](void* to, std::uint64_t bytes, const std::string& what) {
    errno = 0;
    in.read(static_cast<char*>(to), static_cast<std::streamsize>(bytes));
    if (in.bad()) {
      throw bench_failure("cannot read " + path + ": " +
                          (errno != 0 ? std::strerror(errno) : "read error"));
    }
    if (static_cast<std::uint64_t>(in.gcount()) == bytes) return true;
    if (in.gcount() == 0) return false;
    throw bench_failure(path + ": " + what + " is cut short by the end of the file");
  };
  std::vector<float> data;
  for (std::uint64_t i = 0; i < limit; ++i) {
    const std::string what = "vector " + std::to_string(i);
    std::int32_t d = 0;
    if (!read(&d, 4, what)) break;
    if (d < 0 || static_cast<std::uint64_t>(d) != dim) {
      throw bench_failure(path + ": " + what + " has " + std::to_string(d) + " values; " +
                          library + " takes " + std::to_string(dim) +
                          " (--deliverable picks the library of another dimension)");
    }
    const std::size_t at = data.size();
    data.resize(at + dim);
    if (!read(&data[at], dim * 4, what)) {
      throw bench_failure(path + ": " + what + " is cut short by the end of the file");
    }
  }
  if (data.empty()) throw bench_failure(path + " holds no vectors");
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
  parallel_for(nq, threads, "the ground truth", [&](std::uint64_t, std::uint64_t begin,
                                                   std::uint64_t end) {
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
  const std::string library = "nembra-" + o.deliverable;
  w.base = o.data_file.empty() ? generate(o.n, dim, o.clusters, o.seed, 0, o.threads)
                               : read_fvecs(o.data_file, dim, o.n, library);
  w.queries = o.query_file.empty() ? generate(o.queries, dim, o.clusters, o.seed, 1, o.threads)
                                   : read_fvecs(o.query_file, dim, o.queries, library);
  const std::string base_source =
      o.data_file.empty() ? "clustered Gaussian" : "from " + o.data_file;
  // Generated queries come from the generator's clusters, which have nothing to do with a data
  // file's vectors: said, so that a low recall is not taken for the index's.
  const std::string query_source =
      !o.query_file.empty() ? "from " + o.query_file
      : o.data_file.empty() ? "clustered Gaussian, the same clusters"
                            : "generated clustered Gaussian, unrelated to the data file; "
                              "--query-file gives queries of its own";
  std::printf("data: %s (%s), %s (%s)\n", count_of(w.n(), "vector", "vectors").c_str(),
              base_source.c_str(), count_of(w.nq(), "query", "queries").c_str(),
              query_source.c_str());
  return w;
}

// Why a call that may start `workers` worker threads gave -1: memory ran out or, where it
// starts threads (a worker count of 1 means the caller works alone), one of them could not.
std::string worker_call_cause(std::uint64_t workers) {
  if (workers < 2) return "out of memory";
  return "out of memory, or one of its " + std::to_string(workers) +
         " worker threads could not start, each with a 16 MiB stack";
}

// What a failed addition means: -2 an id already in the index (which the benchmark's distinct
// ids never give), -1 `cause`.
std::string addition_failure(const char* call, std::int32_t status, std::uint64_t added,
                             std::uint64_t n, const std::string& cause) {
  return std::string(call) + " gave " + std::to_string(status) + " with " +
         count_of(added, "vector", "vectors") + " of " + std::to_string(n) + " added: " +
         (status == -2 ? "an id is already in the index" : cause);
}

// Adds every base vector under its position as id, in batches or one call each, and reports the
// rate and the memory. Throws bench_failure when an addition fails.
void build_index(const library& lib, nembra_index* index, const workload& w, const options& o) {
  const std::uint64_t n = w.n(), dim = w.dim;
  std::vector<std::uint64_t> ids(n);
  for (std::uint64_t i = 0; i < n; ++i) ids[i] = i;
  const auto start = clock_type::now();
  if (o.single_adds) {
    progress shown("adding (one at a time)", n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::int32_t status = lib.index_add(index, ids[i], &w.base[i * dim]);
      if (status != 0) {
        throw bench_failure(addition_failure("nembra_index_add", status, i, n,
                                             "out of memory (a smaller --n needs less)"));
      }
      shown.update(i + 1);
    }
  } else {
    progress shown("adding (batches)", n);
    const std::uint64_t step = 8192;
    for (std::uint64_t done = 0; done < n; done += step) {
      const std::uint64_t count = std::min(step, n - done);
      const std::int32_t status =
          lib.index_add_batch(index, &ids[done], &w.base[done * dim], count, o.threads);
      if (status != 0) {
        // A failed batch keeps the items it committed before the failure.
        throw bench_failure(addition_failure(
            "nembra_index_add_batch", status, lib.index_len(index), n,
            worker_call_cause(o.threads) + "; fewer --threads or a smaller --n need less"));
      }
      shown.update(done + count);
    }
  }
  const double build_seconds = seconds_since(start);
  std::printf("build: %.2f s, %.0f vectors/s (%s)\n", build_seconds, n / build_seconds,
              o.single_adds ? "nembra_index_add" : "nembra_index_add_batch");
  const double bytes = static_cast<double>(lib.index_memory_bytes(index));
  std::printf("memory: %.1f MiB, %.0f bytes per vector\n", bytes / 1048576.0, bytes / n);
}

// The directory --file-io saves into: $TMPDIR, or /tmp where it is unset or empty.
std::string temporary_root() {
  const char* variable = std::getenv("TMPDIR");
  std::string root = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// What the file phase makes under the root: a directory named from mkdtemp's template, and in
// it the index file. A save writes a new file beside its target first, named
// .nembra-<16 hex digits>.tmp (nembra.h), whose path is the longest the phase uses.
constexpr char directory_template[] = "/nembra_bench.XXXXXX";
constexpr char index_file_name[] = "/index.idx";
constexpr std::size_t save_temporary_name_length = sizeof ".nembra-0123456789abcdef.tmp" - 1;

// Makes a new directory under `root` and gives its path: mkdtemp gives it a name that no file
// had, readable by this user alone. Throws bench_failure when it cannot.
std::string make_fresh_directory(const std::string& root) {
  std::string name = root + directory_template;
  if (mkdtemp(name.data()) == nullptr) {
    throw bench_failure("--file-io: cannot make a directory in " + root + " ($TMPDIR, or /tmp " +
                        "where it is unset): " + std::strerror(errno));
  }
  return name;
}

// Checked before anything is built, so that a --file-io run that cannot save stops at once
// instead of after the build: the longest path a save under `root` uses is within the
// system's limit (PATH_MAX bytes, its NUL included), and a directory can be made there (it is
// removed again).
void check_temporary_root(const std::string& root) {
  const std::size_t added = (sizeof directory_template - 1) + 1 + save_temporary_name_length;
  const std::size_t longest_path = PATH_MAX - 1;
  if (root.size() + added > longest_path) {
    throw bench_failure("--file-io: $TMPDIR is " + std::to_string(root.size()) +
                        " bytes long, too long to save in: a save there writes a temporary " +
                        "file whose path has " + std::to_string(root.size() + added) +
                        " bytes, and paths have at most " + std::to_string(longest_path) +
                        "; a $TMPDIR of at most " + std::to_string(longest_path - added) +
                        " bytes can be saved in");
  }
  rmdir(make_fresh_directory(root).c_str());
}

// A directory of the file phase's own, made fresh under a root, so that the index file saved
// in it replaces nothing that was there before. Going, it removes exactly what the phase
// made: the index file once a save has made it (a failed save leaves nothing at its path,
// and removes its own temporary file), and the directory.
class scratch_directory {
 public:
  explicit scratch_directory(const std::string& root) : path_(make_fresh_directory(root)) {}
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  ~scratch_directory() {
    const std::string file = index_file();
    if (saved_ && unlink(file.c_str()) != 0) {
      std::fprintf(stderr, "nembra_bench: cannot remove %s: %s\n", file.c_str(),
                   std::strerror(errno));
    }
    if (rmdir(path_.c_str()) != 0) {
      std::fprintf(stderr, "nembra_bench: cannot remove %s: %s\n", path_.c_str(),
                   std::strerror(errno));
    }
  }
  const std::string& path() const { return path_; }
  std::string index_file() const { return path_ + index_file_name; }
  // The save made the index file.
  void mark_saved() { saved_ = true; }

 private:
  std::string path_;
  bool saved_ = false;
};

// What errno held after a file call of the library failed. The C interface gives only -1 or
// null, and its calls leave errno set on paths that succeed too (looking for a file that is
// not there yet, for one), so this is the last system error seen, not the known cause.
std::string last_system_error(int error_number) {
  if (error_number == 0) return "no system error seen";
  return "the last system error seen: " + std::string(std::strerror(error_number));
}

// Saves the index into a directory of its own under `root`, loads it back and reports both
// rates and where the file was. Throws bench_failure, naming the path, when either fails.
void file_io_phase(const library& lib, const nembra_index* index, const std::string& root) {
  scratch_directory directory(root);
  const std::string path = directory.index_file();
  clock_type::time_point start = clock_type::now();
  errno = 0;
  const std::int32_t saved = lib.index_save(index, path.c_str());
  const int save_error = errno;
  if (saved != 0) {
    std::error_code ignored;
    const std::filesystem::space_info space = std::filesystem::space(directory.path(), ignored);
    char sizes[128];
    std::snprintf(sizes, sizeof sizes, "%.1f MB free there for an index of %.1f MB in memory",
                  space.available / 1e6, lib.index_memory_bytes(index) / 1e6);
    throw bench_failure("cannot save the index to " + path + ": nembra_index_save gave -1 (" +
                        last_system_error(save_error) + "; " + sizes +
                        "; $TMPDIR picks another directory)");
  }
  directory.mark_saved();
  const double save_seconds = seconds_since(start);
  std::error_code size_error;
  const double megabytes = std::filesystem::file_size(path, size_error) / 1e6;
  start = clock_type::now();
  errno = 0;
  const index_handle loaded(lib.index_load(path.c_str()), lib.index_destroy);
  const int load_error = errno;
  const double load_seconds = seconds_since(start);
  if (loaded == nullptr) {
    throw bench_failure("cannot load the index back from " + path +
                        ": nembra_index_load gave null (" + last_system_error(load_error) + ")");
  }
  std::printf("\nfile: %.1f MB in %s; save %.2f s (%.0f MB/s), load %.2f s (%.0f MB/s)\n",
              megabytes, path.c_str(), save_seconds, megabytes / save_seconds, load_seconds,
              megabytes / load_seconds);
}

// One row of the search table: a beam width's recall and speed.
struct search_row {
  double recall = 0;          // mean share of the true top k found
  double single_qps = 0;      // one thread, one context
  double mean_us = 0, p99_us = 0;
  double parallel_qps = 0;    // every thread, a context each
  double batch_qps = 0;       // nembra_search_batch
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

// A context of beam width ef; throws bench_failure when it cannot be made.
context_handle make_context(const library& lib, const nembra_index* index, std::uint64_t ef) {
  context_handle context(lib.context_create(index, ef), lib.context_destroy);
  if (context == nullptr) {
    throw bench_failure("nembra_context_create gave null at ef " + std::to_string(ef) +
                        ": out of memory (a smaller --ef or fewer --threads need less)");
  }
  return context;
}

// Every measurement runs its queries once untimed before the timed pass, so that the time is
// the searches' alone: not the first touches of the index's and the context's memory, the
// caches the ground truth left full of its own data, or a processor still raising its clock.

void measure_single(const library& lib, const nembra_index* index, const workload& w,
                    const std::vector<std::vector<std::uint64_t>>& truth, std::uint64_t ef,
                    std::uint64_t k, search_row& row) {
  const context_handle context = make_context(lib, index, ef);
  const std::uint64_t nq = w.nq();
  // Results are kept and scored after the timed loop, which holds only the searches.
  std::vector<std::uint64_t> ids(nq * k), counts(nq);
  std::vector<float> scores(k);
  std::vector<double> latencies(nq);
  for (std::uint64_t q = 0; q < nq; ++q) {
    lib.search(index, context.get(), &w.queries[q * w.dim], k, &ids[q * k], scores.data());
  }
  const auto start = clock_type::now();
  for (std::uint64_t q = 0; q < nq; ++q) {
    const auto t0 = clock_type::now();
    counts[q] =
        lib.search(index, context.get(), &w.queries[q * w.dim], k, &ids[q * k], scores.data());
    latencies[q] = seconds_since(t0) * 1e6;
  }
  row.single_qps = nq / seconds_since(start);
  for (std::uint64_t q = 0; q < nq; ++q) row.recall += recall_of(truth[q], &ids[q * k], counts[q]);
  row.recall /= nq;
  for (double l : latencies) row.mean_us += l;
  row.mean_us /= nq;
  row.p99_us = percentile(latencies, 0.99);
}

// Each thread searches its share of the queries with a context of its own, made before the
// clock starts.
void measure_parallel(const library& lib, const nembra_index* index, const workload& w,
                      std::uint64_t ef, const options& o, search_row& row) {
  std::vector<context_handle> contexts;
  for (std::uint64_t s = 0; s < share_count(w.nq(), o.threads); ++s) {
    contexts.push_back(make_context(lib, index, ef));
  }
  const auto search_share = [&](std::uint64_t share, std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint64_t> ids(o.k);
    std::vector<float> scores(o.k);
    for (std::uint64_t q = begin; q < end; ++q) {
      lib.search(index, contexts[share].get(), &w.queries[q * w.dim], o.k, ids.data(),
                 scores.data());
    }
  };
  const char* what = "the searches on every thread";
  parallel_for(w.nq(), o.threads, what, search_share);
  const auto start = clock_type::now();
  parallel_for(w.nq(), o.threads, what, search_share);
  row.parallel_qps = w.nq() / seconds_since(start);
}

// The batch call makes its own contexts, one per worker: the time includes them. Throws
// bench_failure when the call fails.
void measure_batch(const library& lib, const nembra_index* index, const workload& w,
                   std::uint64_t ef, const options& o, search_row& row) {
  const std::uint64_t nq = w.nq();
  std::vector<std::uint64_t> ids(nq * o.k), counts(nq);
  std::vector<float> scores(nq * o.k);
  const auto batch = [&] {
    if (lib.search_batch(index, w.queries.data(), nq, o.k, ef, o.threads, ids.data(),
                         scores.data(), counts.data()) == 0) {
      return;
    }
    // The call's workers, one per query up to --threads.
    throw bench_failure("nembra_search_batch gave -1 at ef " + std::to_string(ef) + ": " +
                        worker_call_cause(share_count(nq, o.threads)) +
                        "; fewer --threads, a smaller --ef or fewer --queries need less");
  };
  batch();
  const auto start = clock_type::now();
  batch();
  row.batch_qps = nq / seconds_since(start);
}

// The search table: a row per beam width of --ef.
void search_phase(const library& lib, const nembra_index* index, const workload& w,
                  const options& o) {
  const auto truth = brute_force(w.base, w.queries, w.dim, o.k, o.threads);
  const std::string recall_header = "recall@" + std::to_string(o.k);
  std::printf("\n%6s %10s %10s %10s %10s %12s %12s\n", "ef", recall_header.c_str(), "qps(1)",
              "mean(us)", "p99(us)", "qps(all)", "qps(batch)");
  for (std::uint64_t ef : o.efs) {
    search_row row;
    measure_single(lib, index, w, truth, ef, o.k, row);
    measure_parallel(lib, index, w, ef, o, row);
    measure_batch(lib, index, w, ef, o, row);
    std::printf("%6" PRIu64 " %10.4f %10.0f %10.1f %10.1f %12.0f %12.0f\n", ef, row.recall,
                row.single_qps, row.mean_us, row.p99_us, row.parallel_qps, row.batch_qps);
  }
}

// Reads or generates the vectors, then creates the index and runs every phase on it. Throws
// bench_failure when a phase cannot go on.
void run(const library& lib, const options& o) {
  const std::uint64_t dim = lib.dim();
  std::printf("nembra-%s: dim %" PRIu64 ", routing bits %" PRIu64 ", %s\n",
              o.deliverable.c_str(), dim, lib.routing_bits(),
              count_of(o.threads, "thread", "threads").c_str());
  const std::string root = temporary_root();
  if (o.file_io) check_temporary_root(root);
  const workload w = load_workload(o, dim);
  const auto start = clock_type::now();
  const index_handle index(lib.index_create(64, o.seed), lib.index_destroy);
  if (index == nullptr) throw bench_failure("nembra_index_create gave null: out of memory");
  std::printf("create (rotation %" PRIu64 "x%" PRIu64 "): %.3f s\n", dim, dim,
              seconds_since(start));
  std::printf("memory of an empty index: %.1f MiB\n",
              lib.index_memory_bytes(index.get()) / 1048576.0);
  build_index(lib, index.get(), w, o);
  if (o.file_io) file_io_phase(lib, index.get(), root);
  search_phase(lib, index.get(), w, o);
}

// The program but for its last resort: checks the command line, then runs the benchmark.
// Returns the exit status of a run that ends on its own; a failure comes as an exception.
int bench_main(int argc, char** argv) {
  using nembra_bench::parse_result;
  const std::vector<std::string> deliverables = known_deliverables();
  options defaults = nembra_bench::default_options(available_cpus());
  defaults.lib_dir = default_lib_dir();
  const parse_result parsed =
      nembra_bench::parse_options({argv + 1, argv + argc}, defaults, deliverables);
  if (parsed.result == parse_result::outcome::help) {
    std::fputs(nembra_bench::help_text(defaults, deliverables).c_str(), stdout);
    return 0;
  }
  if (parsed.result == parse_result::outcome::refused) {
    std::fprintf(stderr, "nembra_bench: %s\n", parsed.problem.c_str());
    return 2;
  }
  const options& o = parsed.values;
  for (const std::string& warning : nembra_bench::option_warnings(o)) {
    std::fprintf(stderr, "nembra_bench: warning: %s\n", warning.c_str());
  }
  if (!machine_runs(o.deliverable)) {
    std::printf("nembra-%s is built for a CPU level this machine lacks; nothing to run.\n",
                o.deliverable.c_str());
    return 0;
  }
  library lib;
  lib.open(o.lib_dir, o.deliverable);
  run(lib, o);
  return 0;
}

// Ends the run on a failure with its message, after what stdout holds so far, and status 1.
int fail(const char* problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "nembra_bench: %s\n", problem);
  return 1;
}

}  // namespace

// Every failure ends here, once the unwinding has joined the benchmark's threads and destroyed
// its indexes, contexts and the file phase's directory.
int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("out of memory (a smaller --n, --queries or --k, or fewer --threads, need less)");
  } catch (const std::exception& failure) {  // bench_failure, and what the C++ library throws
    return fail(failure.what());
  }
}
