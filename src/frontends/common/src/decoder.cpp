/*
 * Defines the out-of-line virtual destructors of the decoder and graph-iterator interfaces.
 */
#include "quorvix/frontend/decoder.hpp"

#include "quorvix/frontend/graph_iterator.hpp"

namespace qx::frontend {

IDecoder::~IDecoder() = default;
DecoderBase::~DecoderBase() = default;
GraphIterator::~GraphIterator() = default;

}  // namespace qx::frontend
