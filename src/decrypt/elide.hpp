// SPDX-License-Identifier: Apache-2.0
// Reading a document without making the YAML reader scan its encrypted values.
//
// An encrypted value is long (some hundred bytes for a short secret, megabytes for a file),
// and the reader would scan and copy every byte of it. Each marked run of the document (the
// marker and the base64 characters behind it, at least one) is therefore replaced by a short
// handle before the text is read: the marker, a random tag that the document does not
// contain, and the run's number in a fixed width. The handle begins and ends like the run, and
// between those ends neither holds a character that means anything to a YAML reader, so the
// reader reads the same tree, with handles where the runs were.
//
// Only a document that libyaml reads as UTF-8 is elided (runs are cut out as bytes), and only
// runs at least as long as their handle, so that the elided text is never the longer one.
// As a last line of defence, a reading in which any run's handle is not found whole, as a
// value of its own, is discarded.
//
// That holds where the length of a run cannot matter to the reader. It can in a key (simple
// keys have a length limit), in a tag (which counts towards the length of the key it stands
// before), and with aliases (the reader bounds the written size, counting each alias copy). A
// document with an alias indicator anywhere, or with a run in a tag, is therefore read as it
// stands, and so is one whose tree holds the tag in a key or anywhere but as a whole string:
// such a string would have to be pieced together again.
//
// Long plain runs are cut out the same way: at least 4 KiB of letters, digits, "+/=._-" and
// blanks between them, beginning with a letter behind a blank, a line break, a quote or a
// flow indicator, and ending with a character that is not a blank. Such a run means nothing
// to a YAML reader but text wherever it stands: in a plain, quoted or block scalar it is taken
// as it is (no escape, no fold, no comment, no indicator inside it; read plain, it is a
// string), and its handle (a letter, the tag and the run's number) is taken alike. The reader
// never copies it then: a plain value of megabytes would otherwise be held by libyaml, in a
// buffer that doubles as it grows, and again in the tree. The tree gets each plain run back
// as soon as it is read, before anything looks at it; a run whose handle is not found whole,
// as a value, exactly once, has the document read as it stands.
//
// Long literal blocks of short lines (a base64 bundle, a certificate chain) are cut out whole:
// at least 4 KiB of lines under a header line of a plain key and ": |" or ": |-", or of "- |"
// or "- |-", and nothing else; every line printable ASCII (no tab, no CR), none blank, all at
// least as indented as the first, which is deeper than the header; behind the last the
// document's end or a line indented less that is not blank. The lines are replaced by one
// line of the handle (a letter, the tag, the block's number) at the first line's indentation;
// the reader takes the block as the handle, with the last line break where the header keeps
// it, and the tree gets the lines back less their indentation, joined by line breaks. Any
// other shape of block stays in the text: a kept or folded break, an indentation indicator, a
// tab or a blank line could make the lines read otherwise than the handle does.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/yaml.hpp"

namespace decrypt {

class Elided {
public:
    // The document (as splitDocs gives it: the reader reads its trimmed text and the line
    // feed that follows it, if one does) with handles, or nothing when it must be read as it
    // stands.
    static std::optional<Elided> make(std::string_view doc);

    // Reads the text with handles: the document's own bytes between them, never copied
    // whole.
    yaml::Decoded read() const;
    // The text with handles, joined.
    std::string text() const;
    // The marked runs in the order of the text: views into the document.
    const std::vector<std::string_view>& runs() const { return runs_; }

    // The run whose handle the whole of s is.
    std::optional<std::size_t> runOf(std::string_view s) const;

    // The long plain runs cut out, in the order of the text: views into the document.
    const std::vector<std::string_view>& plainRuns() const { return plain_; }

    // The literal blocks cut out, in the order of the text: their content lines (views into
    // the document, without the line break behind the last) and their indentation.
    struct Block {
        std::string_view lines;
        std::size_t indent;
    };
    const std::vector<Block>& blocks() const { return blocks_; }

    // The value nodes of the tree read from text() that hold a marked run's handle, with
    // their runs, one for each run; or nothing when the tree holds the tag anywhere else, one
    // handle twice or a run's handle nowhere, and the document must be read as it stands.
    // Where it gives the handles, it has put every plain run back in place of its handle.
    struct Handle {
        yaml::Node* node;
        std::size_t run;
    };
    std::optional<std::vector<Handle>> handles(yaml::Mapping& tree) const;

private:
    // Takes the document; false when the text between the runs holds the tag.
    bool build(std::string_view doc);
    enum class Kind : std::size_t { Marked, Plain, Block };
    struct Cut {
        Kind kind;
        std::size_t number;  // among those of its kind
        std::string_view text;
    };
    // The first cut not taken, given how many of each kind are.
    std::optional<Cut> nextCut(const std::array<std::size_t, 3>& taken) const;
    // Calls f(text before the cut, the cut) for each cut in the order of the text, and once
    // more for the text behind the last (with no cut); stops where f gives false.
    template <class F>
    void eachCut(F&& f) const;
    // The number of the handle that the whole of s is: `prefix`, this reading's tag and a
    // number below `count`.
    std::optional<std::size_t> handleNumber(std::string_view s, std::string_view prefix, std::size_t count) const;
    // The plain run whose handle the whole of s is.
    std::optional<std::size_t> plainOf(std::string_view s) const;
    // The block whose handle s is, with or without one line break behind it.
    std::optional<std::size_t> blockOf(std::string_view s) const;
    // The block's value as the document holds it: its lines less their indentation, joined
    // by line breaks, and one behind the last where the reader kept it.
    std::string blockValue(std::size_t block, bool lastBreak) const;

    class Source;

    std::string_view doc_;  // the trimmed text
    bool lineBreak_ = false;  // a line feed follows it
    std::size_t size_ = 0;  // of the text with handles
    std::vector<std::string_view> runs_;
    std::vector<std::string_view> plain_;
    std::vector<Block> blocks_;
    std::string tag_;
};

}  // namespace decrypt
