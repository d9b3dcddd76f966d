#pragma once
// SDPAToPagedAttention: turns a decoder that keeps its key/value cache per request (variables read
// by ReadValue and written by Assign, or past key/values passed in and concatenated) into one that
// runs its ScaledDotProductAttention nodes as PagedAttentionExtension over caches the caller owns.
// docs/passes.md describes the rewrite, the parameters it adds and what each flag changes.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class SDPAToPagedAttention : public ModelPass {
public:
    QX_PASS_RTTI("SDPAToPagedAttention", ModelPass)
    explicit SDPAToPagedAttention(bool use_block_indices_inputs = false,
                                  bool use_score_outputs = false,
                                  bool allow_score_aggregation = false,
                                  bool allow_cache_rotation = false,
                                  bool allow_xattention = false,
                                  bool allow_adaptive_rkv = false,
                                  bool allow_qq_bias = false,
                                  bool is_draft_model = false);

    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    bool m_use_block_indices_inputs;
    bool m_use_score_outputs;
    bool m_allow_score_aggregation;
    bool m_allow_cache_rotation;
    bool m_allow_xattention;
    bool m_allow_adaptive_rkv;
    bool m_allow_qq_bias;
    bool m_is_draft_model;
};

}  // namespace qx::pass
