// SPDX-License-Identifier: Apache-2.0
// The output of a stream as pieces: values handed over stay as they are, text between them is
// gathered.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "decrypt/internal.hpp"

namespace {

// A value handed over keeps its buffer: text that follows goes into a piece of its own, not
// onto the value, whose buffer would move to one twice its size. Values of every size from the
// least that is handed over up to past the size of a gathered piece.
TEST(Output, TextNeverGrowsAValueHandedOver) {
    for (const std::size_t size : {decrypt::Output::kSmall, std::size_t{45000}, decrypt::Output::kGathered + 1}) {
        std::string value(size, 'v');
        value.shrink_to_fit();
        const std::size_t room = value.capacity();
        decrypt::Output out;
        out.appendText("---\n");
        ASSERT_TRUE(out.appendDocument({"a: ", std::move(value), "\nb: x"}));
        out.appendText("\n---\n");
        out.appendPiece(std::string("c: y"));
        const decrypt::Pieces pieces = out.take();
        ASSERT_EQ(pieces.size(), 3u) << size;
        EXPECT_EQ(pieces[0], "---\na: ");
        EXPECT_EQ(pieces[1], std::string(size, 'v'));
        EXPECT_EQ(pieces[1].owned().capacity(), room) << size;
        EXPECT_EQ(pieces[2], "\nb: x\n---\nc: y");
    }
}

// Bytes of the input passed through: from kSmall bytes on they stay a borrowed piece (by
// address, not copied); shorter ones are copied into the gathered text, so that writes stay few.
TEST(Output, BorrowedTextStaysBorrowedFromTheLargePieceOn) {
    for (const std::size_t size :
         {std::size_t{1}, decrypt::Output::kSmall - 1, decrypt::Output::kSmall, decrypt::Output::kGathered + 1}) {
        SCOPED_TRACE(size);
        const std::string input(size, 'i');
        decrypt::Output out;
        out.appendText("---\n");
        ASSERT_TRUE(out.appendDocument({decrypt::Piece::borrowed(input)}));
        out.appendText("\n");
        const decrypt::Pieces pieces = out.take();
        if (size < decrypt::Output::kSmall) {
            ASSERT_EQ(pieces, decrypt::Pieces{"---\n" + input + "\n"});
            EXPECT_TRUE(pieces[0].owns());
        } else {
            ASSERT_EQ(pieces, (decrypt::Pieces{"---\n", input, "\n"}));
            EXPECT_FALSE(pieces[1].owns());
            EXPECT_EQ(pieces[1].data(), input.data());
        }
    }
}

// The documents' bound counts every byte to be written, borrowed or owned: the same documents
// fail at the same one either way.
TEST(Output, TheBoundCountsBorrowedBytes) {
    const std::string doc(decrypt::Output::kSmall + 10, 'd');
    for (const std::uint64_t limit : {doc.size() * 3 - 1, doc.size() * 3, doc.size() * 3 + 1}) {
        int accepted[2] = {0, 0};
        for (const bool borrowed : {false, true}) {
            decrypt::Output out(limit);
            while (out.appendDocument({borrowed ? decrypt::Piece::borrowed(doc) : decrypt::Piece(std::string(doc))})) {
                ++accepted[borrowed];
            }
            EXPECT_EQ(out.documentBytes(), accepted[borrowed] * doc.size()) << limit;
        }
        EXPECT_EQ(accepted[0], accepted[1]) << limit;
        EXPECT_EQ(accepted[1], limit >= doc.size() * 3 ? 3 : 2) << limit;
    }
}

}  // namespace
