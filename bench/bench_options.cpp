#include "bench_options.h"

#include <algorithm>
#include <optional>

namespace nembra_bench {

namespace {

// The value of a number flag: decimal digits only, within [low, high]. A refusal names the
// flag and the text it was given.
std::optional<std::uint64_t> read_number(const std::string& flag, const std::string& text,
                                         std::uint64_t low, std::uint64_t high,
                                         std::string& problem) {
  std::uint64_t value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
      valid = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (valid && value >= low && value <= high) return value;
  problem = flag + ": '" + text + "' is not a whole number from " + std::to_string(low) +
            " to " + std::to_string(high);
  return std::nullopt;
}

// The flags that take a value, and those that stand alone.
const std::vector<std::string> value_flags = {
    "--deliverable", "--lib-dir", "--n",    "--queries", "--k",   "--ef",
    "--threads",     "--clusters", "--seed", "--data",    "--query-file"};
const std::vector<std::string> switch_flags = {"--single-adds", "--file-io"};

bool listed(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The words, separated by ", ".
std::string joined(const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& word : words) {
    if (!all.empty()) all += ", ";
    all += word;
  }
  return all;
}

// The numbers as a flag takes them, separated by commas.
std::string joined(const std::vector<std::uint64_t>& numbers) {
  std::string all;
  for (const std::uint64_t number : numbers) {
    if (!all.empty()) all += ',';
    all += std::to_string(number);
  }
  return all;
}

// The number flags and their ranges; --ef, a list of them, is read apart.
struct number_flag {
  const char* name;
  std::uint64_t options::*value;
  std::uint64_t low;
  std::uint64_t high;
};
constexpr number_flag number_flags[] = {
    {"--n", &options::n, 1, most_vectors},
    {"--queries", &options::queries, 1, most_vectors},
    {"--k", &options::k, 1, most_vectors},
    {"--threads", &options::threads, 1, most_threads},
    {"--clusters", &options::clusters, 1, most_vectors},
    {"--seed", &options::seed, 0, UINT64_MAX},
};

// Stores the value of one of value_flags; false, with the problem said, when it is refused.
bool read_value(const std::string& flag, const std::string& value,
                const std::vector<std::string>& deliverables, options& o, std::string& problem) {
  for (const number_flag& number : number_flags) {
    if (flag == number.name) {
      const std::optional<std::uint64_t> read =
          read_number(flag, value, number.low, number.high, problem);
      if (read) o.*number.value = *read;
      return read.has_value();
    }
  }
  if (flag == "--ef") {
    o.efs.clear();
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::optional<std::uint64_t> read =
          read_number(flag, value.substr(start, comma - start), 1, ef_bound - 1, problem);
      if (!read) return false;
      o.efs.push_back(*read);
      start = comma + 1;
    }
    return true;
  }
  if (flag == "--deliverable") {
    o.deliverable = value;
    if (listed(deliverables, value)) return true;
    problem = "--deliverable: '" + value + "' is not one of " + joined(deliverables);
    return false;
  }
  (flag == "--lib-dir" ? o.lib_dir : flag == "--data" ? o.data_file : o.query_file) = value;
  return true;
}

// Checks what no single flag decides: k against the queries (a batch's queries x k) and the
// clusters against the vectors. Fills in the default cluster count.
bool check_together(options& o, std::string& problem) {
  if (o.k > (batch_entries_bound - 1) / o.queries) {
    problem = "--queries " + std::to_string(o.queries) + " x --k " + std::to_string(o.k) +
              " reaches 2^60, more results than nembra_search_batch gives in one call";
    return false;
  }
  if (o.clusters == 0) o.clusters = std::max<std::uint64_t>(1, o.n / 100);
  if (o.clusters > o.n) {
    problem = "--clusters " + std::to_string(o.clusters) + " is more than --n " +
              std::to_string(o.n) + " vectors";
    return false;
  }
  return true;
}

}  // namespace

options default_options(std::uint64_t cpus) {
  options o;
  o.threads = std::clamp<std::uint64_t>(cpus, 1, most_threads);
  return o;
}

parse_result parse_options(const std::vector<std::string>& args, const options& defaults,
                           const std::vector<std::string>& deliverables) {
  parse_result parsed;
  parsed.values = defaults;
  if (listed(args, "--help") || listed(args, "-h")) {
    parsed.result = parse_result::outcome::help;
    return parsed;
  }
  options& o = parsed.values;
  std::string& problem = parsed.problem;
  bool ok = true;
  for (std::size_t i = 0; ok && i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (listed(switch_flags, flag)) {
      (flag == "--single-adds" ? o.single_adds : o.file_io) = true;
      continue;
    }
    if (!listed(value_flags, flag)) {
      problem = "unknown flag " + flag + " (--help lists them)";
      ok = false;
    } else if (i + 1 == args.size()) {
      problem = flag + " needs a value";
      ok = false;
    } else {
      ok = read_value(flag, args[++i], deliverables, o, problem);
    }
  }
  if (ok) ok = check_together(o, problem);
  if (!ok) parsed.result = parse_result::outcome::refused;
  return parsed;
}

std::vector<std::string> option_warnings(const options& o) {
  std::vector<std::string> warnings;
  const std::string k = std::to_string(o.k);
  if (o.k > search_k_limit) {
    const std::string limit = std::to_string(search_k_limit);
    warnings.push_back("--k " + k + " is above " + limit + ", the most results nembra_search " +
                       "gives: recall@" + k + " counts at most " + limit + " of them");
  }
  for (const std::uint64_t ef : o.efs) {
    if (o.k > ef) {
      warnings.push_back("--k " + k + " is above the beam width " + std::to_string(ef) +
                         ", the most results a search with it gives: recall@" + k +
                         " at ef " + std::to_string(ef) + " counts at most " +
                         std::to_string(ef) + " of them");
    }
  }
  return warnings;
}

std::string help_text(const options& d, const std::vector<std::string>& deliverables) {
  const std::string most = std::to_string(most_vectors);
  return "usage: nembra_bench [flag value]... [--single-adds] [--file-io]\n"
         "Builds an index with one nembra library from generated or .fvecs data and reports\n"
         "recall against brute force, search speed and latency, build rate and memory.\n"
         "  --deliverable D    the library to load: " + joined(deliverables) +
         " (default " + d.deliverable + ")\n"
         "  --lib-dir DIR      where libnembra-D.so lies (default " + d.lib_dir + ")\n"
         "  --n N              vectors to add, 1 to " + most + " (default " + std::to_string(d.n) +
         ")\n"
         "  --queries Q        queries, 1 to " + most + " (default " + std::to_string(d.queries) +
         ")\n"
         "  --k K              results asked per query, recall@K; nembra_search gives at most 256"
         " (default " + std::to_string(d.k) + ")\n"
         "  --ef A,B,...       beam widths, a table row each, each 1 to 2^60-1 (default " +
         joined(d.efs) + ")\n"
         "  --threads T        threads of the batch calls and the parallel search, 1 to " +
         std::to_string(most_threads) + " (default " + std::to_string(d.threads) +
         ", the CPUs this process may run on)\n"
         "  --clusters C       clusters of the generated vectors, 1 to N (default N/100, at least"
         " 1)\n"
         "  --seed S           seed of the generated vectors and of the index (default " +
         std::to_string(d.seed) + ")\n"
         "  --data FILE        base vectors: the first N of an .fvecs file (default generated)\n"
         "  --query-file FILE  queries: the first Q of an .fvecs file (default generated)\n"
         "  --single-adds      build with one nembra_index_add per vector (default off: batches"
         " of nembra_index_add_batch)\n"
         "  --file-io          also time a save and a load of the index (default off)\n"
         "  --help             this text\n";
}

}  // namespace nembra_bench
