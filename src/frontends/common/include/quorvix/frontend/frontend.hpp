#pragma once
// qx::frontend::FrontEnd: one framework's model importer. `load` and `supported` take the model
// as a list of held values (a std::filesystem::path, a std::istream*, a decoder, ... followed by
// options such as the bool enable_mmap) and hand them to the front end's own implementation.
// A std::istream* is valid only during the call: a front end reads what it needs before it
// returns and keeps no reference to the stream.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/extension.hpp"
#include "quorvix/frontend/input_model.hpp"

namespace qx {
class Model;
}

namespace qx::frontend {

class FrontEnd : public std::enable_shared_from_this<FrontEnd> {
public:
    using Ptr = std::shared_ptr<FrontEnd>;
    FrontEnd() = default;
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;
    virtual ~FrontEnd();

    template <typename... Types>
    bool supported(const Types&... vars) const {
        return supported_impl({Any(vars)...});
    }
    bool supported(const std::vector<Any>& variants) const;

    template <typename... Types>
    InputModel::Ptr load(const Types&... vars) const {
        return load_impl({Any(vars)...});
    }
    InputModel::Ptr load(const std::vector<Any>& variants) const;

    // The whole model, normalized; throws OpConversionFailure naming what could not be converted.
    virtual std::shared_ptr<Model> convert(const InputModel::Ptr& model) const;
    // Completes a partially converted model in place.
    virtual void convert(const std::shared_ptr<Model>& partially_converted) const;
    // What can be converted; the rest stays as framework nodes.
    virtual std::shared_ptr<Model> convert_partially(const InputModel::Ptr& model) const;
    // Every operation as a framework node.
    virtual std::shared_ptr<Model> decode(const InputModel::Ptr& model) const;
    virtual void normalize(const std::shared_ptr<Model>& model) const;
    virtual std::string get_name() const;

    virtual void add_extension(const std::shared_ptr<Extension>& extension);
    void add_extension(const std::vector<std::shared_ptr<Extension>>& extensions);
    // The extensions of a shared library (its `create_extensions` entry point).
    void add_extension(const std::filesystem::path& library_path);

protected:
    virtual bool supported_impl(const std::vector<Any>& variants) const;
    virtual InputModel::Ptr load_impl(const std::vector<Any>& variants) const;
};

}  // namespace qx::frontend
