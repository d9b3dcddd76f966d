#pragma once
// The bodies of an operation's sub-graphs, as its attributes report them.

#include <memory>
#include <vector>

namespace qx {
class Model;
class Node;

std::vector<std::shared_ptr<Model>> node_bodies(Node& node);

}  // namespace qx
