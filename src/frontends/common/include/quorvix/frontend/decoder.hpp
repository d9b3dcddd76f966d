#pragma once
// qx::frontend::IDecoder: the common base of the decoders through which a front end reads a graph
// that lives in another framework (a traced module, a graph iterator's nodes). Each framework
// derives its own interface from it; a decoder reaches a front end inside a held value, as a
// std::shared_ptr<IDecoder>.

#include <memory>

namespace qx::frontend {

class IDecoder {
public:
    using Ptr = std::shared_ptr<IDecoder>;
    virtual ~IDecoder();
};

}  // namespace qx::frontend
