// SPDX-License-Identifier: Apache-2.0
// The libyaml driver: libyaml's event parser checks the syntax and the encoding of the
// whole text and hands its events to the tree builder. Only libyaml's public interface is
// used (yaml_parser_initialize, yaml_parser_set_input_string, yaml_parser_parse and the
// parser's error field), so any libyaml of the 0.2 series serves.
#include <yaml.h>

#include <new>
#include <string_view>

#include "yaml/tree_builder.hpp"
#include "yaml/yaml.hpp"

namespace yaml {
namespace {

class Parser final : public detail::Events {
public:
    explicit Parser(std::string_view text) {
        // libyaml fails to initialise only when it cannot allocate its buffers.
        if (yaml_parser_initialize(&p_) == 0) throw std::bad_alloc();
        static const unsigned char empty[1] = {0};  // libyaml insists on an input pointer
        const auto* data = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&p_, data, text.size());
    }
    ~Parser() { yaml_parser_delete(&p_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // A failure to allocate inside libyaml is out of memory, like any other, not a text
    // that does not read.
    bool next(yaml_event_t& event) override {
        if (yaml_parser_parse(&p_, &event)) return true;
        if (p_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        return false;
    }

private:
    yaml_parser_t p_;
};

}  // namespace

Decoded decode(std::string_view text) {
    Parser parser(text);
    return detail::buildTree(text.size(), parser);
}

}  // namespace yaml
