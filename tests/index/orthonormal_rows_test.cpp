// Modified Gram-Schmidt as the rotation is drawn: the blocked form equals the plain one bit for
// bit, whatever the block size, and a row that falls under the norm floor is drawn again from
// where the values stand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/lane_dot.h"
#include "base/random.h"
#include "index/orthonormal_rows.h"
#include "reference/lane_dot_reference.h"
#include "reference/orthonormal_rows_reference.h"

namespace nembra {
namespace {

// A run of identical values at positions first .. first + length - 1 of a scripted sequence.
struct value_run {
  std::uint64_t first;
  std::uint64_t length;
  float value;
};

// A row_value_source whose value at each position is fixed: the runs where they cover it,
// else a pseudo-random value in [-1, 1) of the position. Positions skip_from .. skip_from +
// skip_length - 1 of that sequence can be left out, to model a stream that never held them.
struct scripted_source {
  const std::vector<value_run>* runs = nullptr;
  std::uint64_t skip_from = UINT64_MAX;
  std::uint64_t skip_length = 0;
  std::uint64_t position = 0;

  float next() {
    std::uint64_t k = position++;
    if (k >= skip_from) k += skip_length;
    if (runs != nullptr) {
      for (const value_run& run : *runs) {
        if (k >= run.first && k < run.first + run.length) return run.value;
      }
    }
    splitmix64 mix{k};
    return static_cast<float>(static_cast<double>(mix.next() >> 40) * 0x1p-23 - 1.0);
  }
};

std::vector<float> draw_plain(std::uint64_t count, std::uint64_t width, scripted_source& source) {
  std::vector<float> rows(count * width);
  draw_orthonormal_rows_reference(rows.data(), count, width, source);
  return rows;
}

std::vector<float> draw_blocked(std::uint64_t count, std::uint64_t width, std::uint64_t block,
                                scripted_source& source) {
  std::vector<float> rows(count * width);
  draw_orthonormal_rows(rows.data(), count, width, block, source);
  return rows;
}

bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct redraw_case {
  const char* name;
  std::vector<value_run> runs;  // in units of values; row r first takes r*width .. +width-1
  std::uint64_t redraws;        // rows drawn again in all
};

constexpr std::uint64_t width = 32;
constexpr std::uint64_t count = 29;

TEST(OrthonormalRows, BlockedFormEqualsPlainFormAcrossRedraws) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<redraw_case> cases = {
      {"no row fails", {}, 0},
      {"first row all zero", {{0, width, 0.0f}}, 1},
      {"row 4 has a NaN", {{4 * width + 7, 1, nan}}, 1},
      {"row 5 has norm 1.1e-7", {{5 * width, width, 2e-8f}}, 1},
      {"row 7 fails twice", {{7 * width, 2 * width, 0.0f}}, 2},
      {"rows 2 and 11 fail", {{2 * width, width, 0.0f}, {12 * width, width, 0.0f}}, 2},
      {"last row fails", {{(count - 1) * width, width, 0.0f}}, 1},
  };
  for (const redraw_case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_source plain_source{&c.runs};
    const std::vector<float> plain = draw_plain(count, width, plain_source);
    EXPECT_EQ(plain_source.position, (count + c.redraws) * width);
    for (float x : plain) ASSERT_TRUE(std::isfinite(x));
    for (std::uint64_t block : {1, 3, 5, 8, 29, 256}) {
      SCOPED_TRACE(block);
      scripted_source source{&c.runs};
      EXPECT_TRUE(bitwise_equal(draw_blocked(count, width, block, source), plain));
      EXPECT_EQ(source.position, plain_source.position);
    }
  }
}

TEST(OrthonormalRows, RedrawnRowTakesTheValuesAfterItsFailedOnes) {
  // Row 6 is all zeros at first; drawn again, it must take values 7w .. 8w-1, and row 7 those
  // after them: exactly the rows of a sequence in which the failed values never stood.
  const std::vector<value_run> runs = {{6 * width, width, 0.0f}};
  for (std::uint64_t block : {1, 4, 256}) {
    scripted_source failing{&runs};
    scripted_source without_them{nullptr, 6 * width, width};
    EXPECT_TRUE(bitwise_equal(draw_blocked(count, width, block, failing),
                              draw_blocked(count, width, block, without_them)));
  }
}

TEST(OrthonormalRows, NormFloorDecision) {
  // A row with one non-zero value v has norm exactly |v|: sqrt of the rounded square gives v
  // back. The floor is strict and NaN fails.
  const float floor = rotation_norm_floor;
  const struct {
    float value;
    bool kept;
  } cases[] = {
      {1.0f, true},
      {std::nextafter(floor, 1.0f), true},
      {floor, false},
      {-floor, false},
      {std::nextafter(floor, 0.0f), false},
      {0.0f, false},
      {std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<float> plain(width, 0.0f);
    plain[3] = c.value;
    std::vector<float> fast = plain;
    EXPECT_EQ(normalise_row_reference(plain.data(), width), c.kept);
    EXPECT_EQ(finish_rows_in_order(fast.data(), 1, width), c.kept ? 1u : 0u);
    EXPECT_TRUE(bitwise_equal(fast, plain));
    if (c.kept) {
      EXPECT_EQ(plain[3], 1.0f);
    }
  }
}

TEST(OrthonormalRows, NormalisingDividesByTheNormRatherThanMultiplyingByItsInverse) {
  scripted_source source;
  std::vector<float> plain(width);
  fill_row(plain.data(), width, source);
  std::vector<float> fast = plain;
  const float norm = std::sqrt(lane_dot_reference(plain.data(), plain.data(), width));
  std::vector<float> quotients(width);
  int products_differ = 0;
  for (std::uint64_t j = 0; j < width; ++j) {
    quotients[j] = plain[j] / norm;
    products_differ += quotients[j] != plain[j] * (1.0f / norm);
  }
  ASSERT_GT(products_differ, 0) << "the fixture does not tell the two apart";
  ASSERT_TRUE(normalise_row_reference(plain.data(), width));
  ASSERT_EQ(finish_rows_in_order(fast.data(), 1, width), 1u);
  EXPECT_TRUE(bitwise_equal(plain, quotients));
  EXPECT_TRUE(bitwise_equal(fast, quotients));
}

TEST(OrthonormalRows, RowsAreOrthonormal) {
  scripted_source source;
  const std::vector<float> rows = draw_blocked(count, width, 5, source);
  for (std::uint64_t r = 0; r < count; ++r) {
    for (std::uint64_t c = 0; c <= r; ++c) {
      double dot = 0.0;
      for (std::uint64_t j = 0; j < width; ++j) {
        dot += static_cast<double>(rows[r * width + j]) * rows[c * width + j];
      }
      EXPECT_NEAR(dot, r == c ? 1.0 : 0.0, 1e-5) << r << ", " << c;
    }
  }
}

}  // namespace
}  // namespace nembra
