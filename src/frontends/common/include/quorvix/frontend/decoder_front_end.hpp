#pragma once
// qx::frontend::DecoderFrontEnd<D>: a front end that reads a framework graph only through decoders
// of its own interface D (a PyTorch or JAX decoder, usually written in Python). It supports and
// loads a model description whose first held value is such a decoder; the input model keeps the
// decoder (and so whatever owns it) alive. It keeps the extensions added to it that its
// translators will consult: generic conversion extensions and those of its own kind. The
// conversion is the derived front end's (PyTorch, JAX); this base's own convert fails with
// NotImplementedFailure naming the front end.

#include <memory>
#include <string>
#include <utility>

#include "quorvix/frontend/decoder.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/frontend.hpp"

namespace qx::frontend {

template <class D>
class DecoderInputModel : public InputModel {
public:
    explicit DecoderInputModel(std::shared_ptr<D> decoder) : m_decoder(std::move(decoder)) {}
    const std::shared_ptr<D>& decoder() const { return m_decoder; }

private:
    std::shared_ptr<D> m_decoder;
};

template <class D>
class DecoderFrontEnd : public FrontEnd {
public:
    // `own_conversion_kind`: the type information of the framework's conversion extensions
    // (none of its own: the generic kind).
    explicit DecoderFrontEnd(std::string name,
                             const DiscreteTypeInfo& own_conversion_kind = ConversionExtension::get_type_info_static())
        : m_name(std::move(name)),
          m_extensions(own_conversion_kind) {}

    std::string get_name() const override { return m_name; }

    using FrontEnd::add_extension;
    void add_extension(const std::shared_ptr<Extension>& extension) override { m_extensions.add(extension); }
    const ExtensionHolder& extensions() const { return m_extensions; }

    std::shared_ptr<Model> convert(const InputModel::Ptr&) const override {
        NotImplementedFailure::create(__FILE__, __LINE__, "not implemented",
                                      "The " + m_name + " front end has no operation translators yet: it loads " +
                                          "a decoder into an input model but cannot convert it");
    }

protected:
    bool supported_impl(const std::vector<Any>& variants) const override { return decoder_of<D>(variants) != nullptr; }

    InputModel::Ptr load_impl(const std::vector<Any>& variants) const override {
        auto decoder = decoder_of<D>(variants);
        FRONT_END_GENERAL_CHECK(decoder, "The ", m_name, " front end reads a model only through a decoder of its own "
                                "framework");
        return std::make_shared<DecoderInputModel<D>>(std::move(decoder));
    }

private:
    std::string m_name;
    ExtensionHolder m_extensions;
};

}  // namespace qx::frontend
