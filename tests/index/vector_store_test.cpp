// The int8 copy of a rotated vector and the completeness test of the raw-vector store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fault_injection.h"
#include "float_values.h"
#include "index/vector_store.h"
#include "reference/int8_value_reference.h"

namespace nembra {
namespace {

using test::fault;

using test::infinity;
using test::nan_value;

// One input coordinate: where it sits, the float put there and the int8 the store must hold for
// it.
struct placed_value {
  std::uint64_t position;
  float value;
  std::int8_t stored;
};

struct int8_case {
  const char* name;
  float scale;
  std::vector<placed_value> values;  // every other position holds 0 and stores 0
};

// The scale is checked by exact float equality. In the cases shown it is the largest magnitude
// over 127 (127 gives 1, 63.5 gives 0.5), while an all-zero vector still gets the nonzero 1e-20f /
// 127.0f.
TEST(QuantizeInt8, ScaleAndRoundingRules) {
  const int8_case cases[] = {
      {"zeros", 1e-20f / 127.0f, {}},
      // 127 fixes the scale at exactly 1; halves go away from zero.
      {"halves",
       1.0f,
       {{0, 127.0f, 127},
        {1, 2.5f, 3},
        {2, -2.5f, -3},
        {3, 0.5f, 1},
        {4, -0.5f, -1},
        {5, std::nextafter(0.5f, 0.0f), 0},
        {6, 126.5f, 127},
        {7, -126.5f, -127},
        {8, -0.0f, 0},
        {9, 1e-30f, 0}}},
      // NaN stores 0 and is passed over by the scale (-63.5 sets it to 0.5: -127, 63.5: 127).
      {"nan",
       0.5f,
       {{0, nan_value, 0}, {5, -63.5f, -127}, {9, 31.75f, 64}, {dim - 1, nan_value, 0}}},
      // An infinite value makes the scale infinite: every quotient is 0, inf / inf is NaN.
      {"infinity",
       infinity,
       {{3, 1e38f, 0}, {4, -infinity, 0}, {5, nan_value, 0}, {6, infinity, 0}}},
  };
  for (const int8_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y(dim, 0.0f);
    std::vector<std::int8_t> expected(dim, 0);
    for (const placed_value& p : c.values) {
      y[p.position] = p.value;
      expected[p.position] = p.stored;
    }
    index_record index;
    // One call appends exactly one scale and dim values to a fresh index, so slot 0 is all there
    // is to check.
    ASSERT_EQ(quantize_int8(index, y.data()), error::none);
    ASSERT_EQ(index.int8_scales.length(), 1u);
    ASSERT_EQ(index.int8_vectors.length(), dim);
    EXPECT_EQ(index.int8_scales[0], c.scale);
    for (std::uint64_t j = 0; j < dim; ++j) ASSERT_EQ(index.int8_vectors[j], expected[j]) << j;
  }
}

TEST(QuantizeInt8, RandomVectorsStayInRangeAndAppendInSlotOrder) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> magnitude(-30.0f, 30.0f);
  index_record index;
  std::vector<std::vector<float>> vectors;
  for (int slot = 0; slot < 20; ++slot) {
    std::vector<float> y(dim);
    // Each slot gets its own range, from 2^-30 up to just under 2^30, so the scale is tried across
    // many binary exponents.
    const float range = std::exp2(magnitude(random));
    for (float& v : y) v = normal(random) * range;
    ASSERT_EQ(quantize_int8(index, y.data()), error::none);
    vectors.push_back(y);
  }
  ASSERT_EQ(index.int8_scales.length(), 20u);
  ASSERT_EQ(index.int8_vectors.length(), 20 * dim);
  for (std::uint64_t slot = 0; slot < 20; ++slot) {
    // Slot s holds its values at s * dim in the value list and its scale at position s of the
    // scale list, in the order the vectors were added.
    const std::int8_t* stored = index.int8_vectors.data() + slot * dim;
    const float scale = index.int8_scales[slot];
    bool reaches_full_range = false;
    for (std::uint64_t j = 0; j < dim; ++j) {
      // Only the lower bound needs a check, since an int8 cannot exceed 127; -128 must never
      // appear, which keeps the range symmetric.
      ASSERT_GE(stored[j], -127);
      // The coordinate of largest magnitude divides by the scale to about 127 and rounds to ±127,
      // so every slot should reach one end of the range.
      reaches_full_range |= stored[j] == 127 || stored[j] == -127;
      // Within half a step of the value (plus the rounding of the quotient itself).
      ASSERT_LE(std::fabs(stored[j] * scale - vectors[slot][j]), scale * 0.5f * (1.0f + 1e-6f));
    }
    EXPECT_TRUE(reaches_full_range) << slot;
  }
}

// The batch routine int8_values must give, element by element, exactly what int8_value gives for
// the same value and scale.
TEST(QuantizeInt8, FourAtATimeEqualsThePlainRule) {
  // Quotients near every half step, at the clamps and far beyond them, signed zeros, NaN and
  // infinities, under scales from the smallest to infinite.
  std::mt19937 random(9);
  std::uniform_real_distribution<float> near(-130.0f, 130.0f);
  const float specials[] = {0.0f,      -0.0f,     0.5f,      -0.5f,       126.5f,   -126.5f,
                            127.49f,   127.5f,    -127.5f,   128.0f,      1e30f,    -1e30f,
                            nan_value, infinity,  -infinity, 1e-40f,      -1e-45f,  2.5f,
                            std::nextafter(0.5f, 0.0f),       std::nextafter(2.5f, 3.0f)};
  const float scales[] = {1.0f, 0.5f, 3.0f, 1e-20f / 127.0f, 1e30f, infinity, 1e-38f};
  std::vector<float> values(4096);
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    const float whole = std::round(near(random));
    // Every fifth value cycles through the specials. The next is an exact half step, whole + 0.5;
    // the next is the float just below that half step toward whole; the last two are uniform
    // draws. For example, i = 10 takes specials[2], which is 0.5f, and i = 11 takes whole + 0.5.
    values[i] = i % 5 == 0 ? specials[i / 5 % std::size(specials)]
                : i % 5 == 1 ? whole + 0.5f
                : i % 5 == 2 ? std::nextafter(whole + 0.5f, whole)
                             : near(random);
  }
  for (const float scale : scales) {
    std::vector<std::int8_t> fast(values.size());
    int8_values(values.data(), values.size(), scale, fast.data());
    for (std::uint64_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(fast[i], int8_value(values[i], scale)) << values[i] << " / " << scale;
    }
  }
}

// Fills the store until the next vector still fits the scale list but not the value list.
void fill_until_values_must_grow(index_record& index, const std::vector<float>& y) {
  // Stops at the first state where the scale list still has spare capacity but the value list has
  // less than dim free. The next call's only allocation is then the value list's growth.
  do {
    ASSERT_EQ(quantize_int8(index, y.data()), error::none);
  } while (index.int8_vectors.capacity() - index.int8_vectors.length() >= dim ||
           index.int8_scales.capacity() == index.int8_scales.length());
}

TEST(QuantizeInt8, FailedAllocationLeavesBothListsAsTheyWere) {
  test::fault_scope faults;
  std::vector<float> y(dim);
  for (std::uint64_t j = 0; j < dim; ++j) y[j] = static_cast<float>(j % 17) - 8.0f;

  // From empty, both lists grow: each of the two allocations is made to fail in turn.
  const std::int64_t blocks_before = test::live_blocks();
  index_record fresh;
  // Three attempts: one failing at each of the two allocations, and a last one in which nothing
  // fails.
  const std::uint64_t attempts = test::for_each_failure_point(
      fault::allocation, [&] { static_cast<void>(quantize_int8(fresh, y.data())); },
      [&](std::uint64_t, bool failed) {
        // A failure at either allocation must leave both lists empty, so a scale is never left
        // without its values.
        if (failed) {
          EXPECT_EQ(fresh.int8_scales.length(), 0u);
          EXPECT_EQ(fresh.int8_vectors.length(), 0u);
        }
      });
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(fresh.int8_scales.length(), 1u);
  // After the final lists are released, the live block count must be back where it started, so no
  // failed attempt kept a block.
  fresh.int8_scales.release();
  fresh.int8_vectors.release();
  EXPECT_EQ(test::live_blocks(), blocks_before);

  // Only the value list must grow: the scale already appended is taken back.
  index_record filled;
  fill_until_values_must_grow(filled, y);
  const std::uint64_t slots = filled.int8_scales.length();
  const std::vector<std::int8_t> values_before(filled.int8_vectors.begin(),
                                               filled.int8_vectors.end());
  // The scale list has room, so the first allocation of this call is the value list's growth.
  test::fail_nth(fault::allocation, 1);
  EXPECT_EQ(quantize_int8(filled, y.data()), error::out_of_memory);
  EXPECT_TRUE(test::fired(fault::allocation));
  EXPECT_EQ(filled.int8_scales.length(), slots);
  EXPECT_EQ(std::vector<std::int8_t>(filled.int8_vectors.begin(), filled.int8_vectors.end()),
            values_before);
}

// Completeness depends on the kind. An int8 store needs slots * dim int8 values, and its scale
// count is not consulted; an f32 store needs slots * dim floats; a none store is never complete,
// even with no slots.
TEST(StoreIsComplete, ByKindAndLength) {
  struct store_case {
    const char* name;
    storage_kind_value kind;
    std::uint64_t slots, f32_values, int8_values, scales;
    bool complete;
  };
  const store_case cases[] = {
      {"empty int8 index", storage_int8, 0, 0, 0, 0, true},
      {"int8, every slot", storage_int8, 3, 0, 3 * dim, 3, true},
      {"int8, scales not consulted", storage_int8, 3, 0, 3 * dim, 0, true},
      {"int8, one slot short", storage_int8, 3, 0, 2 * dim, 3, false},
      {"int8 kind, values in the f32 list", storage_int8, 2, 2 * dim, 0, 0, false},
      {"f32, every slot", storage_f32, 2, 2 * dim, 0, 0, true},
      {"f32, one value short", storage_f32, 2, 2 * dim - 1, 0, 0, false},
      {"none", storage_none, 2, 2 * dim, 2 * dim, 2, false},
      {"none, empty", storage_none, 0, 0, 0, 0, false},
  };
  for (const store_case& c : cases) {
    SCOPED_TRACE(c.name);
    index_record index;
    index.storage_kind = c.kind;
    vector_record* records;
    float* f32_values;
    std::int8_t* int8_values;
    float* scales;
    // Only the lengths matter here; nothing is written through the pointers that extend hands
    // back.
    ASSERT_EQ(index.records.extend(c.slots, records), error::none);
    ASSERT_EQ(index.f32_vectors.extend(c.f32_values, f32_values), error::none);
    ASSERT_EQ(index.int8_vectors.extend(c.int8_values, int8_values), error::none);
    ASSERT_EQ(index.int8_scales.extend(c.scales, scales), error::none);
    EXPECT_EQ(store_is_complete(index), c.complete);
  }
}

}  // namespace
}  // namespace nembra
