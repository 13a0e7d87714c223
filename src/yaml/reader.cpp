// SPDX-License-Identifier: Apache-2.0
// The libyaml driver: libyaml's event parser checks the syntax and the encoding of the
// whole text and hands its events to the tree builder. Only libyaml's public interface is
// used (parser.hpp: yaml_parser_initialize, yaml_parser_set_input_string or
// yaml_parser_set_input, yaml_parser_parse and the parser's error field), so any libyaml of
// the 0.2 series serves.
#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "yaml/parser.hpp"
#include "yaml/tree_builder.hpp"
#include "yaml/yaml.hpp"

namespace yaml {

int detail::EventParser::readPieces(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
    auto& self = *static_cast<EventParser*>(data);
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

namespace {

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
    detail::EventParser parser(text);
    return detail::buildTree(text.size(), parser);
}

Decoded decode(PieceSource& pieces, std::size_t size) {
    detail::EventParser parser(pieces);
    return detail::buildTree(size, parser);
}

Decoded decode(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    VectorSource source(pieces);
    return decode(source, size);
}

}  // namespace yaml
