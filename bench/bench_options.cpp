/*
 * Parses the benchmark's command line from one table of flags, where each entry gives a flag's
 * value kind, its range and the options member it writes through a member pointer. The same table
 * produces the --help lines, so a range in a refusal and in the help come from the same low and
 * high. parse_options starts from the caller's defaults and handles the arguments left to right,
 * so a repeated flag keeps its last value. It stops at the first refusal, then checks limits that
 * involve more than one flag and fills in the default cluster count. option_warnings and help_text
 * only read options.
 */
#include "bench_options.h"

#include <algorithm>
#include <optional>

namespace nembra_bench {

namespace {

// What a flag takes.
enum class flag_kind {
  number,       // a whole number within [low, high]
  number_list,  // whole numbers within [low, high], separated by commas
  deliverable,  // one of the deliverables built
  text,         // any text: a directory or a file
  toggle,       // nothing: the flag alone sets it
};

// One flag: its name, what it takes and sets, and what --help says of it. The help gives a
// number's range from the same low and high that a refusal names.
struct flag {
  const char* name;
  const char* placeholder;  // the value in --help; empty for a toggle
  flag_kind kind;
  const char* about;
  // Only number and number_list entries set low and high; the rest leave them at 0.
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  const char* range_note = "";     // after the range in --help
  // Each entry in flags sets only the pointer its kind writes through: number, numbers, toggle, or
  // text for both deliverable and text.
  std::uint64_t options::*number = nullptr;
  std::vector<std::uint64_t> options::*numbers = nullptr;
  std::string options::*text = nullptr;
  bool options::*toggle = nullptr;
  const char* default_text = nullptr;  // in --help in place of the default value
  const char* default_note = "";       // after the default value in --help
};

// Table order is the order of the --help lines. --clusters has low 1 while its default is 0, so
// that 0 is shown through default_text, and an explicit --clusters 0 is refused. --ef has high
// ef_bound - 1 because ef_bound is exclusive.
const flag flags[] = {
    {.name = "--deliverable", .placeholder = "D", .kind = flag_kind::deliverable,
     .about = "the library to load", .text = &options::deliverable},
    {.name = "--lib-dir", .placeholder = "DIR", .kind = flag_kind::text,
     .about = "the directory that holds libnembra-D.so.1", .text = &options::lib_dir},
    {.name = "--n", .placeholder = "N", .kind = flag_kind::number, .about = "vectors to add",
     .low = 1, .high = most_vectors, .number = &options::n},
    {.name = "--queries", .placeholder = "Q", .kind = flag_kind::number, .about = "queries",
     .low = 1, .high = most_vectors, .number = &options::queries},
    {.name = "--k", .placeholder = "K", .kind = flag_kind::number,
     .about = "results asked per query, recall@K", .low = 1, .high = most_vectors,
     .range_note = "; nembra_search gives at most 256, and Q x K stays below 2^60",
     .number = &options::k},
    {.name = "--ef", .placeholder = "A,B,...", .kind = flag_kind::number_list,
     .about = "beam widths (a table row each)", .low = 1, .high = ef_bound - 1,
     .numbers = &options::efs},
    {.name = "--threads", .placeholder = "T", .kind = flag_kind::number,
     .about = "threads of the batch calls and the parallel search", .low = 1,
     .high = most_threads, .number = &options::threads,
     .default_note = ", the CPUs this process may run on"},
    {.name = "--clusters", .placeholder = "C", .kind = flag_kind::number,
     .about = "clusters of the generated vectors", .low = 1, .high = most_vectors,
     .range_note = " and at most N", .number = &options::clusters,
     .default_text = "N/100, at least 1"},
    {.name = "--seed", .placeholder = "S", .kind = flag_kind::number,
     .about = "seed of the generated vectors and of the index", .low = 0, .high = UINT64_MAX,
     .number = &options::seed},
    {.name = "--data", .placeholder = "FILE", .kind = flag_kind::text,
     .about = "base vectors: the first N of an .fvecs file", .text = &options::data_file,
     .default_text = "generated"},
    {.name = "--query-file", .placeholder = "FILE", .kind = flag_kind::text,
     .about = "queries: the first Q of an .fvecs file", .text = &options::query_file,
     .default_text = "generated"},
    {.name = "--single-adds", .placeholder = "", .kind = flag_kind::toggle,
     .about = "build with one nembra_index_add per vector", .toggle = &options::single_adds,
     .default_text = "off: batches of nembra_index_add_batch"},
    {.name = "--file-io", .placeholder = "", .kind = flag_kind::toggle,
     .about = "also time a save and a load of the index, in a directory of its own made under "
              "$TMPDIR (or /tmp) and removed afterwards",
     .toggle = &options::file_io, .default_text = "off"},
};

// The match is exact and case-sensitive, and there is no --flag=value form. So "--n=5", or a bare
// value such as "5" where a flag is expected, gives nullptr.
const flag* find_flag(const std::string& name) {
  for (const flag& f : flags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// "low to high", as both a refusal and --help give a range.
std::string range_text(std::uint64_t low, std::uint64_t high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

// The value of a number flag: decimal digits only, within [low, high]. A refusal names the
// flag and the text it was given.
std::optional<std::uint64_t> read_number(const flag& f, const std::string& text,
                                         std::string& problem) {
  std::uint64_t value = 0;
  // An empty text is refused, which covers both an empty argument and an empty item of an --ef
  // list.
  bool valid = !text.empty();
  for (const char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The short-circuit keeps the wrapped digit of a non-digit out of the overflow test. value *
    // 10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10. For example,
    // 1844674407370955161 followed by 5 gives 18446744073709551615, but followed by 6 it is
    // refused, since (UINT64_MAX - 6) / 10 is 1844674407370955160.
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
      valid = false;
      break;
    }
    value = value * 10 + digit;
  }
  // Leading zeros pass, so "016" reads as 16.
  if (valid && value >= f.low && value <= f.high) return value;
  // A non-digit, an overflow and an out-of-range value all get this one message. The range follows
  // " from ", which is where the tests look for it.
  problem = std::string(f.name) + ": '" + text + "' is not a whole number from " +
            range_text(f.low, f.high);
  return std::nullopt;
}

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

// Stores the value of a flag that takes one; false, with the problem said, when it is refused.
bool read_value(const flag& f, const std::string& value,
                const std::vector<std::string>& deliverables, options& o, std::string& problem) {
  // Toggles never reach here, because parse_options sets them without a value, so the toggle case
  // returns false.
  switch (f.kind) {
    case flag_kind::number: {
      const std::optional<std::uint64_t> read = read_number(f, value, problem);
      if (read) o.*f.number = *read;
      return read.has_value();
    }
    case flag_kind::number_list: {
      std::vector<std::uint64_t>& list = o.*f.numbers;
      // Clearing makes --ef replace the default list instead of adding to it. On a refusal the
      // list is left partly filled, but the outcome is refused.
      list.clear();
      // Looping while start <= size means a trailing comma leaves one empty item, which is
      // refused. For "16,32": the first comma is at 2, giving "16" and start 3. No comma follows,
      // so comma becomes size 5, giving "32" and start 6, which ends the loop.
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::optional<std::uint64_t> read =
            read_number(f, value.substr(start, comma - start), problem);
        if (!read) return false;
        list.push_back(*read);
        start = comma + 1;
      }
      return true;
    }
    case flag_kind::deliverable:
      // The value is stored before it is checked, and a refusal lists every known deliverable.
      o.*f.text = value;
      if (listed(deliverables, value)) return true;
      problem = std::string(f.name) + ": '" + value + "' is not one of " + joined(deliverables);
      return false;
    case flag_kind::text:
      o.*f.text = value;
      return true;
    case flag_kind::toggle:
      break;
  }
  return false;
}

// Checks what no single flag decides: k against the queries (a batch's queries x k) and the
// clusters against the vectors. Fills in the default cluster count.
bool check_together(options& o, std::string& problem) {
  // Dividing instead of multiplying queries by k avoids an overflow. For example, queries 2^28
  // gives (2^60 - 1) / 2^28 = 4294967295, so k 4294967296 is refused. queries is at least 1,
  // whether from --queries or from default_options.
  if (o.k > (batch_entries_bound - 1) / o.queries) {
    problem = "--queries " + std::to_string(o.queries) + " x --k " + std::to_string(o.k) +
              " reaches 2^60, more results than nembra_search_batch gives in one call";
    return false;
  }
  // Only the default 0 reaches this point, since an explicit 0 was refused earlier. n 99 gives 99
  // / 100 = 0, which is raised to 1. Because n is at least 1, this default never exceeds n.
  if (o.clusters == 0) o.clusters = std::max<std::uint64_t>(1, o.n / 100);
  if (o.clusters > o.n) {
    problem = "--clusters " + std::to_string(o.clusters) + " is more than --n " +
              std::to_string(o.n) + " vectors";
    return false;
  }
  return true;
}

// A flag's default as --help gives it.
std::string default_of(const flag& f, const options& d) {
  // default_text replaces the value together with its note; otherwise the note follows the value.
  if (f.default_text != nullptr) return f.default_text;
  switch (f.kind) {
    case flag_kind::number:
      return std::to_string(d.*f.number) + f.default_note;
    case flag_kind::number_list:
      return joined(d.*f.numbers) + f.default_note;
    case flag_kind::deliverable:
    case flag_kind::text:
      return d.*f.text + f.default_note;
    case flag_kind::toggle:
      break;
  }
  return f.default_note;
}

}  // namespace

options default_options(std::uint64_t cpus) {
  options o;
  // A CPU count of 0 becomes 1, and 2000 becomes 1024.
  o.threads = std::clamp<std::uint64_t>(cpus, 1, most_threads);
  return o;
}

parse_result parse_options(const std::vector<std::string>& args, const options& defaults,
                           const std::vector<std::string>& deliverables) {
  parse_result parsed;
  parsed.values = defaults;
  // --help is looked for before anything is read, so it wins even after a bad flag or as another
  // flag's value.
  if (listed(args, "--help") || listed(args, "-h")) {
    parsed.result = parse_result::outcome::help;
    return parsed;
  }
  options& o = parsed.values;
  std::string& problem = parsed.problem;
  bool ok = true;
  // The loop stops at the first refusal, so problem names that flag alone. A value beginning with
  // "--" is still taken as a value: "--data --n" sets the data file to "--n".
  for (std::size_t i = 0; ok && i < args.size(); ++i) {
    const flag* f = find_flag(args[i]);
    if (f == nullptr) {
      problem = "unknown flag " + args[i] + " (--help lists them)";
      ok = false;
    } else if (f->kind == flag_kind::toggle) {
      o.*f->toggle = true;
    } else if (i + 1 == args.size()) {
      problem = args[i] + " needs a value";
      ok = false;
    } else {
      ok = read_value(*f, args[++i], deliverables, o, problem);
    }
  }
  // This runs only after every flag is read, because the checks need the final n, queries and k.
  if (ok) ok = check_together(o, problem);
  if (!ok) parsed.result = parse_result::outcome::refused;
  return parsed;
}

// These are not refusals. A k above 256 and each beam width below k each add a line of their own.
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

std::string help_text(const options& defaults, const std::vector<std::string>& deliverables) {
  std::string text =
      "usage: nembra_bench [flag value]... [--single-adds] [--file-io]\n"
      "Builds an index with one nembra library from generated or .fvecs data and reports\n"
      "recall against brute force, search speed and latency, build rate and memory.\n";
  const auto add_line = [&text](std::string name, const std::string& about) {
    // Names shorter than 19 characters are padded to 19, and longer ones get one space, so every
    // name is followed by a space. For example, "--n N" (5 characters) is padded to 19.
    name.resize(std::max<std::size_t>(name.size() + 1, 19), ' ');
    text += "  " + name + about + "\n";
  };
  for (const flag& f : flags) {
    std::string about = f.about;
    if (f.kind == flag_kind::number || f.kind == flag_kind::number_list) {
      about += ", " + range_text(f.low, f.high) + f.range_note;
    } else if (f.kind == flag_kind::deliverable) {
      about += ": " + joined(deliverables);
    }
    // A toggle's placeholder is empty, so no space is added before it.
    add_line(std::string(f.name) + (f.kind == flag_kind::toggle ? "" : " ") + f.placeholder,
             about + " (default " + default_of(f, defaults) + ")");
  }
  add_line("--help", "this text");
  return text;
}

}  // namespace nembra_bench
