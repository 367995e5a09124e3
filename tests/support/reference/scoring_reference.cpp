/*
 * A plain, in-order reference for the approximate score of one record.
 */
#include "reference/scoring_reference.h"

#include "base/build.h"
#include "search/scoring.h"

namespace nembra {

float approximate_score(const vector_record& record, const float* table, float mean_term,
                        float weight_sum) {
  float table_sum = 0.0f;
  for (std::uint64_t d = 0; d < dim; ++d) {
    // Eight 3-bit codes are packed per word. For d = 10 this reads word 1 from bit 6, which
    // selects one of dimension 10's eight table entries.
    const std::uint32_t code = (record.code_words[d / 8] >> (3 * (d % 8))) & 7;
    table_sum = table_sum + table[8 * d + code];
  }
  return combine_approximate_score(record, table_sum, mean_term, weight_sum);
}

}  // namespace nembra
