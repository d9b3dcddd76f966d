// The JAX front end: loads a JaxDecoder into an input model. Operation translators come later;
// until then convert says so.
#include "quorvix/frontend/decoder_front_end.hpp"
#include "quorvix/frontend/jax/decoder.hpp"
#include "quorvix/frontend/manager.hpp"

namespace qx::frontend::jax {

JaxDecoder::~JaxDecoder() = default;

}  // namespace qx::frontend::jax

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    return new qx::frontend::FrontEndPluginInfo{
        "jax", [] { return std::make_shared<qx::frontend::DecoderFrontEnd<qx::frontend::jax::JaxDecoder>>("jax"); }};
}
