#include <cstring>

#include "yaml/yaml.hpp"

namespace yaml {

bool Node::hasChildren() const {
    switch (kind()) {
        case Kind::Sequence: return !std::get<Sequence>(v_).empty();
        case Kind::Mapping: return !std::get<Mapping>(v_).empty();
        case Kind::TypedMapping: return !std::get<TypedMapping>(v_).empty();
        default: return false;
    }
}

void Node::releaseChildren(std::vector<Node>& out) {
    switch (kind()) {
        case Kind::Sequence: {
            auto& s = std::get<Sequence>(v_);
            for (auto& n : s) out.push_back(std::move(n));
            s.clear();
            break;
        }
        case Kind::Mapping: {
            auto& m = std::get<Mapping>(v_);
            for (auto& e : m) out.push_back(std::move(e.second));
            m.clear();
            break;
        }
        case Kind::TypedMapping: {
            auto& m = std::get<TypedMapping>(v_);
            for (auto& e : m) {
                out.push_back(std::move(e.first));
                out.push_back(std::move(e.second));
            }
            m.clear();
            break;
        }
        default: break;
    }
}

Node::~Node() {
    if (!hasChildren()) return;
    std::vector<Node> pending;
    releaseChildren(pending);
    while (!pending.empty()) {
        Node n = std::move(pending.back());
        pending.pop_back();
        n.releaseChildren(pending);
    }
}

Node& Node::operator=(Node&& other) noexcept {
    if (this != &other) {
        Node old(std::move(*this));  // the old subtree goes through the iterative destructor
        v_ = std::move(other.v_);
    }
    return *this;
}

}  // namespace yaml
