// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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

namespace {

// The slot of a collection's last entry that links it to the collection below it on the
// teardown stack: the item of a sequence, the value of a mapping, the key of a mapping
// with typed keys (whose value may still wait to be taken apart).
Node::Value& linkSlot(Node::Value& collection) {
    if (auto* s = std::get_if<Sequence>(&collection)) return s->back().value();
    if (auto* m = std::get_if<Mapping>(&collection)) return m->back().second.value();
    return std::get<TypedMapping>(collection).back().first.value();
}

}  // namespace

// Takes the tree apart without recursion and without allocating, so that it cannot fail.
// The collections that are not finished form a stack linked through their own storage:
// descending into the last entry's child moves that child out and leaves the link to the
// stack in its slot; when the child is done, the slot gives the link back and is dropped.
// Every child is destroyed once it has no children left, so no destructor recurses.
Node::~Node() {
    if (!hasChildren()) return;
    Value cur = std::move(v_);
    Value stack = nullptr;  // the unfinished collections; nullptr when there are none
    for (;;) {
        Value* child = nullptr;  // the next node to take apart
        Value* slot = nullptr;   // where the link goes meanwhile
        if (auto* s = std::get_if<Sequence>(&cur); s != nullptr && !s->empty()) {
            if (!s->back().hasChildren()) {
                s->pop_back();
                continue;
            }
            child = slot = &s->back().v_;
        } else if (auto* m = std::get_if<Mapping>(&cur); m != nullptr && !m->empty()) {
            if (!m->back().second.hasChildren()) {
                m->pop_back();
                continue;
            }
            child = slot = &m->back().second.v_;
        } else if (auto* t = std::get_if<TypedMapping>(&cur); t != nullptr && !t->empty()) {
            auto& [key, value] = t->back();
            if (key.hasChildren()) {
                child = slot = &key.v_;
            } else if (value.hasChildren()) {
                child = &value.v_;
                slot = &key.v_;
            } else {
                t->pop_back();
                continue;
            }
        } else {
            // A scalar or an empty collection: done; resume the collection below.
            if (std::holds_alternative<std::nullptr_t>(stack)) break;
            cur = std::move(stack);
            Value& link = linkSlot(cur);
            stack = std::move(link);
            link = nullptr;
            continue;
        }
        Value next = std::move(*child);
        *slot = std::move(stack);
        stack = std::move(cur);
        cur = std::move(next);
    }
}

Node& Node::operator=(Node&& other) noexcept {
    if (this != &other) {
        Node old(std::move(*this));  // the old subtree goes through the iterative destructor
        v_ = std::move(other.v_);
    }
    return *this;
}

Node Node::clone() const {
    Node out;
    // Each container is sized before its slots are queued, so the queued pointers stay valid.
    std::vector<std::pair<const Node*, Node*>> pending{{this, &out}};
    while (!pending.empty()) {
        auto [src, dst] = pending.back();
        pending.pop_back();
        switch (src->kind()) {
            case Kind::Sequence: {
                const auto& s = std::get<Sequence>(src->v_);
                dst->v_ = Sequence(s.size());
                auto& d = std::get<Sequence>(dst->v_);
                for (std::size_t i = 0; i < s.size(); ++i) pending.emplace_back(&s[i], &d[i]);
                break;
            }
            case Kind::Mapping: {
                const auto& m = std::get<Mapping>(src->v_);
                dst->v_ = Mapping(m.size());
                auto& d = std::get<Mapping>(dst->v_);
                for (std::size_t i = 0; i < m.size(); ++i) {
                    d[i].first = m[i].first;
                    pending.emplace_back(&m[i].second, &d[i].second);
                }
                break;
            }
            case Kind::TypedMapping: {
                const auto& m = std::get<TypedMapping>(src->v_);
                dst->v_ = TypedMapping(m.size());
                auto& d = std::get<TypedMapping>(dst->v_);
                for (std::size_t i = 0; i < m.size(); ++i) {
                    pending.emplace_back(&m[i].first, &d[i].first);
                    pending.emplace_back(&m[i].second, &d[i].second);
                }
                break;
            }
            case Kind::Null: dst->v_ = nullptr; break;
            case Kind::Bool: dst->v_ = *src->get_if<bool>(); break;
            case Kind::Int: dst->v_ = *src->get_if<std::int64_t>(); break;
            case Kind::Uint: dst->v_ = *src->get_if<std::uint64_t>(); break;
            case Kind::Float: dst->v_ = *src->get_if<double>(); break;
            case Kind::Timestamp: dst->v_ = *src->get_if<Timestamp>(); break;
            case Kind::String: dst->v_ = *src->get_if<std::string>(); break;
        }
    }
    return out;
}

namespace {

using NodePairs = std::vector<std::pair<const Node*, const Node*>>;

bool sameBits(double a, double b) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Compares the queued pairs one level at a time, queueing the children of collections.
bool equalPairs(NodePairs& pending) {
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        if (a->kind() != b->kind()) return false;
        switch (a->kind()) {
            case Kind::Float:
                if (!sameBits(*a->get_if<double>(), *b->get_if<double>())) return false;
                break;
            case Kind::Sequence: {
                const auto& x = *a->get_if<Sequence>();
                const auto& y = *b->get_if<Sequence>();
                if (x.size() != y.size()) return false;
                for (std::size_t i = 0; i < x.size(); ++i) pending.emplace_back(&x[i], &y[i]);
                break;
            }
            case Kind::Mapping: {
                const auto& x = *a->get_if<Mapping>();
                const auto& y = *b->get_if<Mapping>();
                if (x.size() != y.size()) return false;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (x[i].first != y[i].first) return false;
                    pending.emplace_back(&x[i].second, &y[i].second);
                }
                break;
            }
            case Kind::TypedMapping: {
                const auto& x = *a->get_if<TypedMapping>();
                const auto& y = *b->get_if<TypedMapping>();
                if (x.size() != y.size()) return false;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    pending.emplace_back(&x[i].first, &y[i].first);
                    pending.emplace_back(&x[i].second, &y[i].second);
                }
                break;
            }
            case Kind::Null: break;
            case Kind::Bool:
                if (*a->get_if<bool>() != *b->get_if<bool>()) return false;
                break;
            case Kind::Int:
                if (*a->get_if<std::int64_t>() != *b->get_if<std::int64_t>()) return false;
                break;
            case Kind::Uint:
                if (*a->get_if<std::uint64_t>() != *b->get_if<std::uint64_t>()) return false;
                break;
            case Kind::Timestamp:
                if (!(*a->get_if<Timestamp>() == *b->get_if<Timestamp>())) return false;
                break;
            case Kind::String:
                if (*a->get_if<std::string>() != *b->get_if<std::string>()) return false;
                break;
        }
    }
    return true;
}

}  // namespace

bool operator==(const Node& a, const Node& b) {
    NodePairs pending{{&a, &b}};
    return equalPairs(pending);
}

bool operator==(const Mapping& a, const Mapping& b) {
    if (a.size() != b.size()) return false;
    NodePairs pending;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first) return false;
        pending.emplace_back(&a[i].second, &b[i].second);
    }
    return equalPairs(pending);
}

}  // namespace yaml
