/*
 * Offline entry points, each of which runs graph passes on the given model. Most build a fresh
 * Manager holding one pass, forward their arguments to that pass's constructor and run it once.
 * apply_moc_transformations instead assembles a short pipeline, and compress_model_transformation
 * calls compress_model_to_f16 directly.
 */
#include "quorvix/offline/pipelines.hpp"

#include "quorvix/core/serialize.hpp"
#include "quorvix/offline/compress_quantize_weights.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/pass/convert_sequence_to_tensor_iterator.hpp"
#include "quorvix/pass/flush_fp32_subnormals_to_zero.hpp"
#include "quorvix/pass/fused_names_cleanup.hpp"
#include "quorvix/pass/low_latency.hpp"
#include "quorvix/pass/manager.hpp"
#include "quorvix/pass/moc_transformations.hpp"
#include "quorvix/pass/sdpa_to_paged_attention.hpp"
#include "quorvix/pass/smart_reshape.hpp"
#include "quorvix/pass/stateful_to_stateless.hpp"

namespace qx::offline {

namespace {

// A fresh manager with the one pass T(args...), run on the model.
template <class T, class... Args>
void run_pass(const std::shared_ptr<Model>& model, Args&&... args) {
    // A new manager on each call, so no passes registered by earlier calls run again.
    pass::Manager manager;
    manager.register_pass<T>(std::forward<Args>(args)...);
    manager.run_passes(model);
}

}  // namespace

void apply_moc_transformations(const std::shared_ptr<Model>& model, bool cf, bool smart_reshape) {
    pass::Manager manager;
    // Registered first, so the optional SmartReshape runs before the MOC passes.
    if (smart_reshape)
        manager.register_pass<pass::SmartReshape>();
    // Only cf comes from the caller; the second MOCTransformations argument is always true here.
    manager.register_pass<pass::MOCTransformations>(cf, true);
    // Subnormal f32 values are flushed after the MOC passes.
    manager.register_pass<pass::FlushFP32SubnormalsToZero>();
    manager.run_passes(model);
}

void apply_moc_legacy_transformations(const std::shared_ptr<Model>& model,
                                      const std::vector<std::string>& params_with_custom_types) {
    run_pass<pass::MOCLegacyTransformations>(model, params_with_custom_types);
}

void apply_low_latency_transformation(const std::shared_ptr<Model>& model, bool use_const_initializer) {
    run_pass<pass::LowLatency2>(model, use_const_initializer);
}

void apply_pruning_transformation(const std::shared_ptr<Model>& model) {
    run_pass<pass::Pruning>(model);
}

void apply_make_stateful_transformation(const std::shared_ptr<Model>& model,
                                        const std::map<std::string, std::string>& param_res_names) {
    // Pairs are given by name here; the next overload takes them as ParamResPairs.
    run_pass<pass::MakeStateful>(model, param_res_names);
}

void apply_make_stateful_transformation(const std::shared_ptr<Model>& model,
                                        const pass::MakeStateful::ParamResPairs& pairs_to_replace) {
    run_pass<pass::MakeStateful>(model, pairs_to_replace);
}

void compress_model_transformation(const std::shared_ptr<Model>& model) {
    pass::compress_model_to_f16(model, false);
}

void compress_quantize_weights_transformation(const std::shared_ptr<Model>& model) {
    // One pass that holds both the FakeQuantize and the FakeConvert weight compressions.
    run_pass<pass::CompressQuantizeWeights>(model);
}

void convert_sequence_to_tensor_iterator_transformation(const std::shared_ptr<Model>& model) {
    run_pass<pass::ConvertSequenceToTensorIterator>(model);
}

void apply_fused_names_cleanup(const std::shared_ptr<Model>& model) {
    run_pass<pass::FusedNamesCleanup>(model);
}

void paged_attention_transformation(const std::shared_ptr<Model>& model,
                                    bool use_block_indices_inputs,
                                    bool use_score_outputs,
                                    bool allow_score_aggregation,
                                    bool allow_cache_rotation,
                                    bool allow_xattention,
                                    bool allow_adaptive_rkv,
                                    bool allow_qq_bias,
                                    bool is_draft_model) {
    // The flags are positional and are forwarded in the same order as this function's parameters.
    run_pass<pass::SDPAToPagedAttention>(model, use_block_indices_inputs, use_score_outputs, allow_score_aggregation,
                                         allow_cache_rotation, allow_xattention, allow_adaptive_rkv, allow_qq_bias,
                                         is_draft_model);
}

void stateful_to_stateless_transformation(const std::shared_ptr<Model>& model) {
    run_pass<pass::StatefulToStateless>(model);
}

}  // namespace qx::offline
