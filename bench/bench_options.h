// The benchmark's command line: its flags, their defaults and ranges, and the warnings a valid
// but misleading combination earns. Parsing does no work and ends nothing, so that the program
// refuses a bad command line before it loads a library or makes an index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nembra_bench {

struct options {
  std::string deliverable = "d256";
  std::string lib_dir;  // where libnembra-<deliverable>.so.1 lies (the program sets its default)
  std::uint64_t n = 100000;
  std::uint64_t queries = 1000;
  std::uint64_t k = 10;
  std::vector<std::uint64_t> efs = {16, 32, 64, 128, 256};
  std::uint64_t threads = 1;
  std::uint64_t clusters = 0;  // 0 until parsed: one cluster per 100 vectors, at least 1
  std::uint64_t seed = 1;
  std::string data_file;   // empty: generated base vectors
  std::string query_file;  // empty: generated queries
  bool single_adds = false;
  bool file_io = false;
};

// The ranges of the number flags. The most vectors an index holds is 2^32 (its slots are
// 32-bit); a context's beam width stays below 2^60, and so does a batch's queries x k.
inline constexpr std::uint64_t most_vectors = std::uint64_t{1} << 32;
inline constexpr std::uint64_t most_threads = 1024;
inline constexpr std::uint64_t ef_bound = std::uint64_t{1} << 60;  // exclusive
inline constexpr std::uint64_t batch_entries_bound = std::uint64_t{1} << 60;  // exclusive

// nembra_search gives at most this many results.
inline constexpr std::uint64_t search_k_limit = 256;

// The defaults, with `cpus` (the CPUs this process may run on) threads, at most most_threads.
options default_options(std::uint64_t cpus);

// What a command line asks for. `problem` (when refused) names the flag and says what is
// wrong with its value.
struct parse_result {
  enum class outcome { run, help, refused };
  outcome result = outcome::run;
  options values;
  std::string problem;
};

// Parses the arguments after the program's name, starting from `defaults`. Every number flag
// takes a whole number in decimal digits (no sign, no spaces, nothing after it) within its
// range; --deliverable takes one of `deliverables`. --help asks for help whatever follows.
parse_result parse_options(const std::vector<std::string>& args, const options& defaults,
                           const std::vector<std::string>& deliverables);

// Lines that say where valid options give capped results: k above search_k_limit, or above a
// beam width of --ef.
std::vector<std::string> option_warnings(const options& o);

// The --help text: one line per flag, "  --flag VALUE  what it sets, its range (default ...)",
// the range of a number flag being the one its refusal names.
std::string help_text(const options& defaults, const std::vector<std::string>& deliverables);

}  // namespace nembra_bench
