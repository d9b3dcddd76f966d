#include "quorvix/pass/sdpa_to_paged_attention.hpp"

#include "quorvix/base/except.hpp"

namespace qx::pass {

SDPAToPagedAttention::SDPAToPagedAttention(bool use_block_indices_inputs,
                                           bool use_score_outputs,
                                           bool allow_score_aggregation,
                                           bool allow_cache_rotation,
                                           bool allow_xattention,
                                           bool allow_adaptive_rkv,
                                           bool allow_qq_bias,
                                           bool is_draft_model)
    : m_use_block_indices_inputs(use_block_indices_inputs),
      m_use_score_outputs(use_score_outputs),
      m_allow_score_aggregation(allow_score_aggregation),
      m_allow_cache_rotation(allow_cache_rotation),
      m_allow_xattention(allow_xattention),
      m_allow_adaptive_rkv(allow_adaptive_rkv),
      m_allow_qq_bias(allow_qq_bias),
      m_is_draft_model(is_draft_model) {}

bool SDPAToPagedAttention::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "SDPAToPagedAttention: no model to transform");
    return false;
}

}  // namespace qx::pass
