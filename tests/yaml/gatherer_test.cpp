// SPDX-License-Identifier: Apache-2.0
// Gathering text into pieces between strings handed over whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "yaml/yaml.hpp"

namespace {

struct Step {
    enum Op { Append, HandOver, Lend, Write, Reserve } op;
    std::string text;      // Append, HandOver, Lend (the case's own bytes), Write
    std::size_t room = 0;  // Reserve
};

struct Case {
    const char* name;
    std::size_t pieceSize;
    std::vector<Step> steps;
    yaml::Pieces expected;
};

yaml::Pieces run(const Case& c) {
    yaml::Gatherer g(c.pieceSize);
    for (const Step& s : c.steps) {
        switch (s.op) {
            case Step::Append: g.append(s.text); break;
            case Step::HandOver: g.handOver(std::string(s.text)); break;
            case Step::Lend: g.lend(s.text); break;
            case Step::Write: g.text() += s.text; break;
            case Step::Reserve: g.reserve(s.room); break;
        }
    }
    return g.take();
}

// Pieces of 8 bytes keep the cases short; the rules do not depend on the size.
TEST(Gatherer, PiecesFollowTheRules) {
    using S = Step;
    const std::vector<Case> cases = {
        {"nothing gathered, no piece", 8, {}, {}},
        {"empty texts make no piece", 8, {{S::Append, ""}, {S::Write, ""}, {S::Reserve, "", 100}}, {}},
        {"appended until the piece size is reached",
         8,
         {{S::Append, "abc"}, {S::Append, "defgh"}, {S::Append, "ij"}},
         {"abcdefgh", "ij"}},
        {"a piece under the size takes a text past it",
         8,
         {{S::Append, "abcdefg"}, {S::Append, "hijk"}, {S::Append, "l"}},
         {"abcdefghijk", "l"}},
        {"text around a string handed over",
         8,
         {{S::Append, "ab"}, {S::HandOver, "LARGE"}, {S::Append, "cd"}},
         {"ab", "LARGE", "cd"}},
        {"a string handed over first or twice in a row",
         8,
         {{S::HandOver, "X"}, {S::HandOver, "Y"}, {S::Append, "z"}},
         {"X", "Y", "z"}},
        {"an empty text after a string handed over", 8, {{S::HandOver, "X"}, {S::Append, ""}}, {"X"}},
        {"text around bytes lent", 8, {{S::Append, "ab"}, {S::Lend, "LENT"}, {S::Append, "cd"}}, {"ab", "LENT", "cd"}},
        {"bytes lent first, twice, and beside a string handed over",
         8,
         {{S::Lend, "X"}, {S::Lend, "Y"}, {S::HandOver, "Z"}, {S::Lend, "W"}},
         {"X", "Y", "Z", "W"}},
        {"written text is gathered like appended text",
         8,
         {{S::Write, "ab"}, {S::Append, "cd"}, {S::HandOver, "X"}, {S::Write, "ef"}},
         {"abcd", "X", "ef"}},
        // Growing: half the piece size or more ends the piece, less moves to a larger buffer.
        {"reserving at half the piece size ends it",
         8,
         {{S::Write, "abcd"}, {S::Reserve, "", 1000}, {S::Write, "e"}},
         {"abcd", "e"}},
        {"reserving under half the piece size keeps it",
         8,
         {{S::Write, "abc"}, {S::Reserve, "", 1000}, {S::Write, "d"}},
         {"abcd"}},
        {"reserving within the room keeps it",
         8,
         {{S::Reserve, "", 100}, {S::Write, "abcdefghij"}, {S::Reserve, "", 10}, {S::Write, "k"}},
         {"abcdefghijk"}},
        {"the whole text is one piece",
         yaml::Gatherer::kWhole,
         {{S::Write, std::string(100, 'a')}, {S::Reserve, "", 1000}, {S::Append, "b"}},
         {std::string(100, 'a') + "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
}

// A string handed over keeps its buffer, and no text is appended onto it: that would move the
// whole string to a buffer twice its size.
TEST(Gatherer, StringHandedOverKeepsItsBuffer) {
    for (const std::size_t size : {std::size_t{100}, yaml::kLargePiece, yaml::Gatherer::kGathered + 1}) {
        std::string value(size, 'v');
        value.shrink_to_fit();
        const char* const data = value.data();
        const std::size_t room = value.capacity();
        yaml::Gatherer g;
        g.append("a: ");
        g.handOver(std::move(value));
        g.append("\n");
        const yaml::Pieces pieces = g.take();
        ASSERT_EQ(pieces, (yaml::Pieces{"a: ", std::string(size, 'v'), "\n"})) << size;
        EXPECT_EQ(pieces[1].data(), data) << size;
        EXPECT_EQ(pieces[1].owned().capacity(), room) << size;
    }
}

// Bytes lent stay where they are, and no text is appended onto them; a string handed over
// beside them is still its own.
TEST(Gatherer, BytesLentAreNotCopied) {
    const std::string input = "kind: ConfigMap\ndata:\n  a: b\n";
    yaml::Gatherer g;
    g.append("---\n");
    g.lend(input);
    g.append("\n");
    const yaml::Pieces pieces = g.take();
    ASSERT_EQ(pieces, (yaml::Pieces{"---\n", input, "\n"}));
    EXPECT_EQ(pieces[1].data(), input.data());
    EXPECT_FALSE(pieces[1].owns());
    EXPECT_TRUE(pieces[0].owns());
    EXPECT_TRUE(pieces[2].owns());
}

// A piece reads the same whether it owns its text or borrows it: its view, size, the string
// it gives up, and the text less a suffix.
TEST(Piece, OwnedAndBorrowedAlike) {
    const std::string text = "a: b\n";
    for (const bool borrowed : {false, true}) {
        SCOPED_TRACE(borrowed ? "borrowed" : "owned");
        yaml::Piece p = borrowed ? yaml::Piece::borrowed(text) : yaml::Piece(std::string(text));
        EXPECT_EQ(p.owns(), !borrowed);
        EXPECT_EQ(p.view(), text);
        EXPECT_EQ(p.size(), text.size());
        EXPECT_EQ(p.data() == text.data(), borrowed);
        EXPECT_EQ(p.owned(), borrowed ? "" : text);
        p.removeSuffix(1);
        EXPECT_EQ(p.view(), "a: b");
        EXPECT_EQ(p, yaml::Piece("a: b"));
        EXPECT_EQ(std::move(p).release(), "a: b");
        EXPECT_EQ(text, "a: b\n");  // what was borrowed is never changed
    }
}

// A piece that reserving ends leaves the new text room for what was asked, and at least a
// piece's worth.
TEST(Gatherer, ReservingThatEndsAPieceGivesRoom) {
    for (const std::size_t room : {std::size_t{1}, std::size_t{100}, yaml::Gatherer::kGathered * 2}) {
        yaml::Gatherer g;
        g.text().assign(yaml::Gatherer::kGathered / 2, 'a');
        g.text().shrink_to_fit();
        ASSERT_EQ(g.text().capacity(), g.text().size());  // full: any room asked must grow it
        g.reserve(room);
        EXPECT_TRUE(g.text().empty()) << room;
        EXPECT_GE(g.text().capacity(), std::max(room, yaml::Gatherer::kGathered)) << room;
        EXPECT_EQ(g.take(), yaml::Pieces{std::string(yaml::Gatherer::kGathered / 2, 'a')}) << room;
    }
}

}  // namespace
