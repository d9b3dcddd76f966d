#pragma once
// DepthToSpace and SpaceToDepth: channels moved into spatial blocks and back. Data is
// [N, C, D1, ..., Dk]; with block size b, DepthToSpace makes [N, C / b^k, D1 * b, ..., Dk * b]
// and SpaceToDepth the inverse. "mode" orders the channels: "blocks_first" (the block
// coordinates are the outer part of the channel index) or "depth_first" (the inner part).

#include <string>

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace util {

class SpaceDepthBase : public Op {
public:
    QX_OP("SpaceDepthBase", "util");
    ~SpaceDepthBase() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    const std::string& get_mode() const { return m_mode; }
    size_t get_block_size() const { return m_block_size; }

protected:
    SpaceDepthBase() = default;
    SpaceDepthBase(const Output<Node>& data, const std::string& mode, size_t block_size)
        : Op({data}),
          m_mode(mode),
          m_block_size(block_size) {}
    // Whether channels become space (DepthToSpace) or space becomes channels.
    virtual bool to_space() const = 0;

    std::string m_mode = "blocks_first";
    size_t m_block_size = 1;
};

}  // namespace util

namespace v0 {

class DepthToSpace : public util::SpaceDepthBase {
public:
    QX_OP("DepthToSpace", "opset1", util::SpaceDepthBase);
    DepthToSpace() = default;
    DepthToSpace(const Output<Node>& data, const std::string& mode, size_t block_size = 1);
    ~DepthToSpace() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool to_space() const override { return true; }
};

class SpaceToDepth : public util::SpaceDepthBase {
public:
    QX_OP("SpaceToDepth", "opset1", util::SpaceDepthBase);
    SpaceToDepth() = default;
    SpaceToDepth(const Output<Node>& data, const std::string& mode, size_t block_size = 1);
    ~SpaceToDepth() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool to_space() const override { return false; }
};

}  // namespace v0
}  // namespace qx::op
