#pragma once
// The pipelines of quorvix._offline_transformations: each builds a fresh pass::Manager (core
// defaults: per-pass validation on, so a Validate follows every pass), registers its passes in a
// fixed order and runs them on the caller's thread, changing the model in place. An exception
// of a pass leaves at once; what earlier passes changed stays. docs/passes.md lists the passes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/pass/make_stateful.hpp"

namespace qx {
class Model;
}

namespace qx::offline {

// SmartReshape (only with `smart_reshape`), MOCTransformations(cf, true), FlushFP32SubnormalsToZero.
void apply_moc_transformations(const std::shared_ptr<Model>& model, bool cf, bool smart_reshape);
void apply_moc_legacy_transformations(const std::shared_ptr<Model>& model,
                                      const std::vector<std::string>& params_with_custom_types);
void apply_low_latency_transformation(const std::shared_ptr<Model>& model, bool use_const_initializer);
void apply_pruning_transformation(const std::shared_ptr<Model>& model);
void apply_make_stateful_transformation(const std::shared_ptr<Model>& model,
                                        const std::map<std::string, std::string>& param_res_names);
void apply_make_stateful_transformation(const std::shared_ptr<Model>& model,
                                        const pass::MakeStateful::ParamResPairs& pairs_to_replace);
// No manager: pass::compress_model_to_f16(model, false).
void compress_model_transformation(const std::shared_ptr<Model>& model);
void compress_quantize_weights_transformation(const std::shared_ptr<Model>& model);
void convert_sequence_to_tensor_iterator_transformation(const std::shared_ptr<Model>& model);
void apply_fused_names_cleanup(const std::shared_ptr<Model>& model);
// SDPAToPagedAttention with the eight flags as its constructor arguments, in this order.
void paged_attention_transformation(const std::shared_ptr<Model>& model,
                                    bool use_block_indices_inputs,
                                    bool use_score_outputs,
                                    bool allow_score_aggregation,
                                    bool allow_cache_rotation,
                                    bool allow_xattention,
                                    bool allow_adaptive_rkv,
                                    bool allow_qq_bias,
                                    bool is_draft_model);
void stateful_to_stateless_transformation(const std::shared_ptr<Model>& model);

}  // namespace qx::offline
