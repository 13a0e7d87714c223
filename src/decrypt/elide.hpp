// SPDX-License-Identifier: Apache-2.0
// Reading a document without making the YAML reader scan its long texts.
//
// An encrypted value is long (some hundred bytes for a short secret, megabytes for a file),
// and the reader would scan and copy every byte of it; so would it a long plain value or a
// long literal block. Such texts are therefore cut out and replaced by short handles before
// the document is read: the handle's own first characters, a random tag that the document
// does not contain, and the cut's number in a fixed width. The reader reads the same tree,
// with handles where the cuts were; the tree gets the plain texts back as soon as it is read,
// and the walk takes the marked runs from their handles.
//
// The shapes that are cut out are one unit each in elide.cpp (marked runs, literal blocks,
// long plain runs), each stating its shape at its head and why the reading stays the same.
// What holds for them all:
// - Only a document that libyaml reads as UTF-8 is elided (cuts are made as bytes).
// - A document with an alias indicator anywhere is read as it stands: the reader bounds the
//   written size by counting each alias copy, which a shorter text would change.
// - No cut is shorter than its handle, so that the elided text is never the longer one: the
//   reader's bound on the written size (a multiple of the text) can then refuse the elided
//   reading where it accepts the document, but never the other way.
// - As a last line of defence, a reading in which any cut's handle is not found whole, as a
//   value of its own, exactly once, or in which the tag stands anywhere else, is discarded.
// A refused reading has the document read as it stands, and the work started for it ahead
// is cancelled.
//
// The rule a new shape must clear to be added: a shortcut stays only while it pays on what
// Helm renders, every Kubernetes object being under about 1 MiB.
// - It saves 5 % or more of the CPU time or of the peak memory on one of bench's realistic
//   workloads (typical, umbrella, fleet, large-secret), or on an object under 1 MiB that
//   holds the shape (as a ConfigMap with a 900 KB plain value did for plain runs), measured
//   with and without it as bench/README.md's table of the fast path's pieces was; and the
//   workloads that do not hold it lose no more than a few tenths of a percent of
//   instructions to its scan (callgrind), as they do to those of plain runs and blocks. The
//   stress workloads (many, big, the memory workloads) show that it stays correct and within
//   its memory, and justify nothing.
// - It is one unit in elide.cpp and its line in kShapes, behind the others: it leaves alone
//   all they cut out or keep, cuts nothing shorter than its handle, and its handle begins
//   with a character that no other shape's begins with (checked when compiled).
// - The property (the elided reading reads as the document as it stands;
//   tests/support/elided_reading.hpp) holds for it in tests/decrypt/elide_test.cpp and in the
//   elide fuzz target, whose input gets a byte that stands for the shape.
//
// Exposed only for tests and the fuzz target: text() and cuts().
#pragma once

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

    // The marked runs cut out, in the order of the text: views into the document.
    const std::vector<std::string_view>& runs() const { return cuts_[0]; }
    // The run whose handle the whole of s is.
    std::optional<std::size_t> runOf(std::string_view s) const;

    // The texts of one shape cut out ("marked runs", "literal blocks", "plain runs"), in the
    // order of the text: views into the document.
    const std::vector<std::string_view>& cuts(std::string_view shape) const;

    // The value nodes of the tree read from text() that hold a marked run's handle, with
    // their runs, one for each run; or nothing when the tree holds the tag anywhere else, one
    // handle twice or a cut's handle nowhere, and the document must be read as it stands.
    // Where it gives the handles, it has put every other cut back in place of its handle.
    struct Handle {
        yaml::Node* node;
        std::size_t run;
    };
    std::optional<std::vector<Handle>> handles(yaml::Mapping& tree) const;

private:
    // Takes the document; false when the text between the cuts holds the tag.
    bool build(std::string_view doc);
    struct Due {
        std::size_t shape;
        std::size_t number;  // among the cuts of its shape
        std::string_view text;
    };
    // The first cut not taken, given how many of each shape are.
    std::optional<Due> nextCut(const std::vector<std::size_t>& taken) const;
    // The cut of the given shape whose handle the whole of s is, with the shape's allowance
    // for what the reader adds (a line break behind a block's).
    std::optional<std::size_t> cutOf(std::size_t shape, std::string_view s) const;
    void appendHandle(std::string& out, std::size_t shape, std::size_t number) const;

    class Source;

    std::string_view doc_;  // the trimmed text
    bool lineBreak_ = false;  // a line feed follows it
    std::size_t size_ = 0;  // of the text with handles
    // By shape, in the order of kShapes in elide.cpp: the marked runs first.
    std::vector<std::vector<std::string_view>> cuts_;
    std::string tag_;
};

}  // namespace decrypt
