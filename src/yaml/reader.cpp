// SPDX-License-Identifier: Apache-2.0
// The libyaml driver: libyaml's event parser checks the syntax and the encoding of the
// whole text and hands its events to the tree builder. Only libyaml's public interface is
// used (yaml_parser_initialize, yaml_parser_set_input_string or yaml_parser_set_input,
// yaml_parser_parse and the parser's error field), so any libyaml of the 0.2 series serves.
#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "yaml/tree_builder.hpp"
#include "yaml/yaml.hpp"

namespace yaml {
namespace {

class Parser final : public detail::Events {
public:
    explicit Parser(std::string_view text) {
        initialize();
        static const unsigned char empty[1] = {0};  // libyaml insists on an input pointer
        const auto* data = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&p_, data, text.size());
    }
    // libyaml asks its input for bytes as its string input does, a buffer's room at a time,
    // so that it reads the pieces exactly as it would read them joined.
    explicit Parser(PieceSource& pieces) : pieces_(&pieces) {
        initialize();
        yaml_parser_set_input(&p_, &Parser::readPieces, this);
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
    void initialize() {
        // libyaml fails to initialise only when it cannot allocate its buffers.
        if (yaml_parser_initialize(&p_) == 0) throw std::bad_alloc();
    }

    static int readPieces(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
        auto& self = *static_cast<Parser*>(data);
        std::size_t n = 0;
        while (n < size) {
            if (self.rest_.empty() && !self.pieces_->next(self.rest_)) break;
            const std::size_t k = std::min(size - n, self.rest_.size());
            if (k > 0) std::memcpy(buffer + n, self.rest_.data(), k);
            n += k;
            self.rest_.remove_prefix(k);
        }
        *sizeRead = n;  // 0: the end of the text
        return 1;
    }

    yaml_parser_t p_;
    PieceSource* pieces_ = nullptr;
    std::string_view rest_;  // of the piece being read
};

class VectorSource final : public PieceSource {
public:
    explicit VectorSource(const std::vector<std::string_view>& pieces) : pieces_(pieces) {}
    bool next(std::string_view& piece) override {
        if (at_ == pieces_.size()) return false;
        piece = pieces_[at_++];
        return true;
    }

private:
    const std::vector<std::string_view>& pieces_;
    std::size_t at_ = 0;
};

}  // namespace

Decoded decode(std::string_view text) {
    Parser parser(text);
    return detail::buildTree(text.size(), parser);
}

Decoded decode(PieceSource& pieces, std::size_t size) {
    Parser parser(pieces);
    return detail::buildTree(size, parser);
}

Decoded decode(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    VectorSource source(pieces);
    return decode(source, size);
}

}  // namespace yaml
