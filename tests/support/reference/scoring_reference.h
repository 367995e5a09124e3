// The approximate score written out for one record: the form that the library's
// approximate_scores (search/approximate_scores.h) is tested equal to.
#pragma once

#include "index/vector_record.h"

namespace nembra {

// The estimated inner product of the record with the query behind `table`: the table entries
// its codes select, added one at a time in dimension order from 0, then the five operations of
// combine_approximate_score.
float approximate_score(const vector_record& record, const float* table, float mean_term,
                        float weight_sum);

}  // namespace nembra
