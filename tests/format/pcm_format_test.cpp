// SPDX-License-Identifier: GPL-3.0-or-later
// The "fmt " chunk body of a PcmFormat, written and read.

#include "format/pcm_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using zv::decodeFormatBody;
using zv::encodeFormatBody;
using zv::FormatBody;
using zv::PcmFormat;

// Every field a different size of number, so that a field out of its place,
// or a byte out of order, shows.
constexpr PcmFormat kDistinct{0x0201, 0x0403, 0x08070605, 0x0C0B0A09, 0x0E0D, 0x100F};
constexpr FormatBody kDistinctBody{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(FormatBody, FieldsInOrderLittleEndian)
{
    EXPECT_EQ(encodeFormatBody(kDistinct), kDistinctBody);
    EXPECT_EQ(decodeFormatBody(kDistinctBody.data(), kDistinctBody.size()), kDistinct);

    // What every saved file and the pink-noise source begin their "fmt " with.
    EXPECT_EQ(encodeFormatBody(zv::kOutputFormat),
              (FormatBody{1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0}));
    EXPECT_EQ(encodeFormatBody(zv::kPinkSourceFormat),
              (FormatBody{1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0}));
    static_assert(decodeFormatBody(encodeFormatBody(zv::kOutputFormat).data(), zv::kFormatBodyBytes) ==
                  zv::kOutputFormat);
}

// A short body gives the fields it holds whole; a field it ends inside is 0,
// as is every field after it, and no byte past its end is read.
TEST(FormatBody, ShortBodyGivesTheWholeFieldsOnly)
{
    const struct {
        size_t size;
        PcmFormat expected;
    } cases[] = {
        {0, {}},
        {1, {}},
        {2, {0x0201, 0, 0, 0, 0, 0}},
        {5, {0x0201, 0x0403, 0, 0, 0, 0}},
        {7, {0x0201, 0x0403, 0, 0, 0, 0}},
        {8, {0x0201, 0x0403, 0x08070605, 0, 0, 0}},
        {12, {0x0201, 0x0403, 0x08070605, 0x0C0B0A09, 0, 0}},
        {13, {0x0201, 0x0403, 0x08070605, 0x0C0B0A09, 0, 0}},
        {14, {0x0201, 0x0403, 0x08070605, 0x0C0B0A09, 0x0E0D, 0}},
        {15, {0x0201, 0x0403, 0x08070605, 0x0C0B0A09, 0x0E0D, 0}},
        {16, kDistinct},
        {40, kDistinct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Exactly `size` bytes, filler past the 16th: the address sanitizer
        // sees any read past them.
        std::vector<uint8_t> bytes(kDistinctBody.begin(), kDistinctBody.begin() + std::min<size_t>(c.size, 16));
        bytes.resize(c.size, 0xCC);
        EXPECT_EQ(decodeFormatBody(bytes.data(), bytes.size()), c.expected);
    }
}

}  // namespace
