/*
 * Sizes and frees a search context's buffers. Initialisation allocates in a fixed order, and on
 * any failure it releases everything, so the record is either fully sized or empty. The fields ef
 * and rerank_factor are set only after all allocation succeeds.
 */
#include "search/search_context.h"

#include "base/build.h"

namespace nembra {

namespace {

error allocate_buffers(search_context& context, const index_record& index, std::uint64_t ef) {
  if (error e = context.rotated_query.allocate(dim); e != error::none) return e;
  if (error e = context.scoring_query.allocate(dim); e != error::none) return e;
  if (error e = context.score_table.allocate(8 * dim); e != error::none) return e;
  // Checked before the pool is allocated, because from 2^60 entries on the pool's byte size cannot
  // be represented.
  if (ef >= unrepresentable_result_entries) return error::out_of_memory;
  // An index with zero slots still gets a one-slot scratch, so sized_slot_count is at least 1
  // after success.
  const std::uint64_t slots = index.slot_count() > 0 ? index.slot_count() : 1;
  // The pool holds candidates of one beam, and no beam of a search this context serves holds
  // more than the beam buffer can.
  if (error e = context.rerank_pool.allocate(beam_entries(slots, ef)); e != error::none) return e;
  if constexpr (has_projection) {
    if (error e = context.query_projection.allocate(routing_bits); e != error::none) return e;
  }
  if (error e = graph_scratch_ensure_capacity(context.scratch, slots, beam_entries(slots, ef));
      e != error::none) {
    return e;
  }
  // Recorded only after every buffer is sized, and context_serves compares the index's slot count
  // against it.
  context.sized_slot_count = slots;
  return error::none;
}

}  // namespace

search_context::~search_context() { search_context_release(*this); }

error search_context_init(search_context& context, const index_record& index, std::uint64_t ef) {
  if (error e = allocate_buffers(context, index, ef); e != error::none) {
    search_context_release(context);
    // Every failure of allocate_buffers is reported as out_of_memory.
    return error::out_of_memory;
  }
  context.ef = ef;
  context.rerank_factor = rerank_factor;
  return error::none;
}

void search_context_release(search_context& context) {
  graph_scratch_release(context.scratch);
  context.rotated_query.release();
  context.query_projection.release();
  context.scoring_query.release();
  context.score_table.release();
  context.rerank_pool.release();
  context.ef = 0;
  context.sized_slot_count = 0;
}

}  // namespace nembra
