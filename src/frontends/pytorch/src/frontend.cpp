// The PyTorch front end: loads a TorchDecoder into an input model. Operation translators come
// later; until then convert says so.
#include "quorvix/frontend/decoder_front_end.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/frontend/pytorch/decoder.hpp"

namespace qx::frontend::pytorch {

TorchDecoder::~TorchDecoder() = default;

std::map<size_t, std::vector<size_t>> TorchDecoder::get_input_sequences() const { return {}; }

}  // namespace qx::frontend::pytorch

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    return new qx::frontend::FrontEndPluginInfo{"pytorch", [] {
        return std::make_shared<qx::frontend::DecoderFrontEnd<qx::frontend::pytorch::TorchDecoder>>(
            "pytorch", qx::frontend::pytorch::ConversionExtension::get_type_info_static());
    }};
}
