// SPDX-License-Identifier: Apache-2.0
// libyaml's parser as both the reader and the scan use it: set up with its input, deleted
// with the object, and running out of memory inside it taken for what it is; and the
// reader's parser, whose events the tree builder takes.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <new>
#include <string_view>

#include "yaml/yaml.hpp"

namespace yaml::detail {

class LibyamlParser {
public:
    // Reads the text as one string.
    explicit LibyamlParser(std::string_view text) {
        initialize();
        static const unsigned char empty[1] = {0};  // libyaml insists on an input pointer
        const auto* data = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&p_, data, text.size());
    }
    // Reads through a handler, which libyaml asks for bytes a buffer's room at a time.
    LibyamlParser(yaml_read_handler_t* read, void* data) {
        initialize();
        yaml_parser_set_input(&p_, read, data);
    }
    ~LibyamlParser() { yaml_parser_delete(&p_); }
    LibyamlParser(const LibyamlParser&) = delete;
    LibyamlParser& operator=(const LibyamlParser&) = delete;

    // The next event or token, which the caller deletes; false where the text does not
    // parse. A failure to allocate inside libyaml is out of memory, like any other, not a
    // text that does not read.
    bool parse(yaml_event_t& event) { return yaml_parser_parse(&p_, &event) != 0 || failed(); }
    bool scan(yaml_token_t& token) { return yaml_parser_scan(&p_, &token) != 0 || failed(); }

    // The depth of flow collections the scanner is in.
    int flowLevel() const { return p_.flow_level; }

private:
    void initialize() {
        // libyaml fails to initialise only when it cannot allocate its buffers.
        if (yaml_parser_initialize(&p_) == 0) throw std::bad_alloc();
    }
    bool failed() const {
        if (p_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        return false;
    }

    yaml_parser_t p_;
};

// The events of one text, in order, from the text as one string or as pieces.
class EventParser {
public:
    explicit EventParser(std::string_view text) : parser_(text) {}
    // libyaml asks its input for bytes as its string input does, a buffer's room at a time,
    // so that it reads the pieces exactly as it would read them joined.
    explicit EventParser(PieceSource& pieces) : parser_(&EventParser::readPieces, this), pieces_(&pieces) {}

    // Fills in the next event, which the caller deletes; false when the text does not parse.
    bool next(yaml_event_t& event) { return parser_.parse(event); }

private:
    static int readPieces(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead);

    LibyamlParser parser_;
    PieceSource* pieces_ = nullptr;
    std::string_view rest_;  // of the piece being read
};

}  // namespace yaml::detail
