// SPDX-License-Identifier: Apache-2.0
// The output of a stream as pieces: values handed over stay as they are, text between them is
// gathered.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
