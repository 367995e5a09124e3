// The benchmark's command line: a bad value of any flag is refused, naming the flag, before
// anything runs; the edges of each range are taken.
#include "bench_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace nembra_bench {
namespace {

// "d100" is not in this list, so it is refused.
const std::vector<std::string> deliverables = {"d256", "d384"};

// default_options(8) fixes the threads default at 8, which the last test checks.
parse_result parse(const std::vector<std::string>& args) {
  return parse_options(args, default_options(8), deliverables);
}

// Each case must be refused, and its problem must contain the named text. {"--n"} alone checks
// "needs a value", and {"5"} checks a value where a flag is expected, which comes back as unknown.
TEST(BenchOptions, RefusesEveryBadValueNamingItsFlag) {
  struct bad_case {
    std::vector<std::string> args;
    const char* named;  // what the message must name
  };
  // 4294967297 is 2^32 + 1, one above most_vectors. The seed cases pass 2^64 and longer digit runs
  // to exercise the overflow guard.
  const bad_case cases[] = {
      {{"--n", "-5"}, "--n"},
      {{"--n", "0"}, "--n"},
      {{"--n", "4294967297"}, "--n"},
      {{"--n", "12x"}, "--n"},
      {{"--n", "1e5"}, "--n"},
      {{"--n", " 5"}, "--n"},
      {{"--n", "+5"}, "--n"},
      {{"--n", ""}, "--n"},
      {{"--queries", "0"}, "--queries"},
      {{"--queries", "ten"}, "--queries"},
      {{"--k", "0"}, "--k"},
      {{"--k", "-1"}, "--k"},
      {{"--queries", "268435456", "--k", "4294967296"}, "--k"},  // 2^28 x 2^32 = 2^60
      {{"--ef", "0"}, "--ef"},
      {{"--ef", "16,,32"}, "--ef"},
      {{"--ef", "16,32,"}, "--ef"},
      {{"--ef", "16;32"}, "--ef"},
      {{"--ef", "1152921504606846976"}, "--ef"},  // 2^60
      {{"--threads", "0"}, "--threads"},
      {{"--threads", "1025"}, "--threads"},
      {{"--threads", "-4"}, "--threads"},
      {{"--clusters", "0"}, "--clusters"},
      {{"--n", "100", "--clusters", "101"}, "--clusters"},
      {{"--seed", "18446744073709551616"}, "--seed"},  // 2^64
      {{"--seed", "99999999999999999999999"}, "--seed"},
      {{"--seed", "-1"}, "--seed"},
      {{"--deliverable", "d100"}, "--deliverable"},
      {{"--n"}, "--n"},
      {{"--data"}, "--data"},
      {{"--frobnicate", "3"}, "--frobnicate"},
      {{"5"}, "5"},
  };
  for (const bad_case& c : cases) {
    std::string line;
    // Brackets around each argument make empty or space-led arguments visible in a failure trace.
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    const parse_result parsed = parse(c.args);
    EXPECT_EQ(parsed.result, parse_result::outcome::refused);
    EXPECT_NE(parsed.problem.find(c.named), std::string::npos) << parsed.problem;
  }
}

TEST(BenchOptions, TakesTheEdgesOfEachRange) {
  // These are the edges of each range: ef 2^60 - 1, clusters equal to n, the largest seed, and
  // "016" read as 16.
  const parse_result parsed =
      parse({"--n", "4294967296", "--queries", "1", "--k", "4294967296", "--ef",
             "1,1152921504606846975,016", "--threads", "1024", "--clusters", "4294967296",
             "--seed", "18446744073709551615", "--deliverable", "d384", "--single-adds"});
  ASSERT_EQ(parsed.result, parse_result::outcome::run) << parsed.problem;
  const options& o = parsed.values;
  EXPECT_EQ(o.n, 4294967296u);
  EXPECT_EQ(o.queries, 1u);
  EXPECT_EQ(o.k, 4294967296u);
  EXPECT_EQ(o.efs, (std::vector<std::uint64_t>{1, 1152921504606846975u, 16}));
  EXPECT_EQ(o.threads, 1024u);
  EXPECT_EQ(o.clusters, 4294967296u);
  EXPECT_EQ(o.seed, 18446744073709551615u);
  EXPECT_EQ(o.deliverable, "d384");
  EXPECT_TRUE(o.single_adds);

  // Just below 2^60 results in one batch.
  const parse_result most = parse({"--queries", "268435455", "--k", "4294967296"});
  EXPECT_EQ(most.result, parse_result::outcome::run) << most.problem;

  // n 99 makes the default cluster count 99 / 100 = 0, which is raised to 1.
  const parse_result none = parse({"--seed", "0", "--n", "99"});
  ASSERT_EQ(none.result, parse_result::outcome::run) << none.problem;
  EXPECT_EQ(none.values.seed, 0u);
  EXPECT_EQ(none.values.clusters, 1u);  // one per 100 vectors, at least 1
  EXPECT_EQ(none.values.threads, 8u);
}

// The help and the refusals read one table: every number flag's help line gives the range its
// refusal names, and every flag the help lists is one the parser takes.
TEST(BenchOptions, HelpGivesEachNumberFlagTheRangeItsRefusalNames) {
  options defaults = default_options(8);
  defaults.lib_dir = "/opt/nembra/lib";
  const std::string help = help_text(defaults, deliverables);
  // The space after the name keeps a flag from matching a longer one. An absent flag gives an
  // empty line, which makes the following find fail.
  const auto help_line = [&help](const std::string& flag) {
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  " + flag + " ", 0) == 0) return line;
    }
    return std::string();
  };
  for (const char* flag : {"--n", "--queries", "--k", "--ef", "--threads", "--clusters",
                           "--seed"}) {
    SCOPED_TRACE(flag);
    // "x" is refused by the number reader, whose message carries the range. substr(from + 6) skips
    // the six characters of " from ".
    const parse_result refused = parse({flag, "x"});
    ASSERT_EQ(refused.result, parse_result::outcome::refused);
    const std::size_t from = refused.problem.find(" from ");
    ASSERT_NE(from, std::string::npos) << refused.problem;
    const std::string range = refused.problem.substr(from + 6);  // "low to high"
    const std::string line = help_line(flag);
    // The help writes the range after ", ", so this checks that the same low and high appear
    // there.
    EXPECT_NE(line.find(", " + range), std::string::npos) << line << "\n" << refused.problem;
  }
  EXPECT_NE(help_line("--seed").find("0 to 18446744073709551615"), std::string::npos);
  EXPECT_NE(help_line("--k").find("1 to 4294967296"), std::string::npos);
  EXPECT_NE(help_line("--lib-dir").find("(default /opt/nembra/lib)"), std::string::npos);
  EXPECT_NE(help_line("--deliverable").find("d256, d384 (default d256)"), std::string::npos);

  std::istringstream lines(help);
  int listed = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only flag lines count, and --help is left out because the parser checks it before any table
    // lookup.
    if (line.rfind("  --", 0) != 0 || line.rfind("  --help", 0) == 0) continue;
    const std::string flag = line.substr(2, line.find(' ', 2) - 2);
    SCOPED_TRACE(flag);
    // Alone, a value flag is refused as needing a value and a toggle runs; in neither case may the
    // flag be unknown.
    const parse_result parsed = parse({flag});
    EXPECT_EQ(parsed.problem.find("unknown flag"), std::string::npos) << parsed.problem;
    ++listed;
  }
  // 13 is the number of entries in the flag table.
  EXPECT_EQ(listed, 13);
}

}  // namespace
}  // namespace nembra_bench
