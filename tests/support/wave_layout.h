// SPDX-License-Identifier: GPL-3.0-or-later
// Reading back the WAVE files the program saves: where their chunks lie,
// their samples, and a comparison of two saves that ignores the date.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zv::test {

// Where the parts of a saved file lie, found by walking its chunks.
struct WaveLayout {
    bool ok = false;  // RIFF WAVE, 16-bit stereo 44100 Hz PCM, sizes consistent
    size_t dataAt = 0, dataBytes = 0;
    size_t dateAt = 0, dateBytes = 0;  // body of LIST/INFO/ICRD
};

inline WaveLayout walk(const std::vector<uint8_t>& b)
{
    WaveLayout w;
    const auto text = [&](size_t at) { return std::string(reinterpret_cast<const char*>(b.data() + at), 4); };
    if (b.size() < 12 || text(0) != "RIFF" || text(8) != "WAVE" || le32(b, 4) != b.size() - 8)
        return w;
    bool fmtOk = false;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id = text(at);
        const size_t size = le32(b, at + 4);
        const size_t body = at + 8;
        if (body + size > b.size())
            return w;
        if (id == "fmt " && size >= 16)
            fmtOk = le16(b, body) == 1 && le16(b, body + 2) == 2 && le32(b, body + 4) == 44100 &&
                    le32(b, body + 8) == 176400 && le16(b, body + 12) == 4 && le16(b, body + 14) == 16;
        if (id == "data") {
            w.dataAt = body;
            w.dataBytes = size;
        }
        if (id == "LIST" && size >= 4 && text(body) == "INFO") {
            for (size_t sub = body + 4; sub + 8 <= body + size;) {
                const size_t subSize = le32(b, sub + 4);
                if (text(sub) == "ICRD") {
                    w.dateAt = sub + 8;
                    w.dateBytes = subSize;
                }
                sub += 8 + subSize + (subSize & 1);
            }
        }
        at = body + size + (size & 1);
    }
    w.ok = fmtOk && w.dataAt != 0 && at == b.size();
    return w;
}

struct Channels {
    std::vector<int16_t> left, right;
};

inline Channels samples(const std::vector<uint8_t>& b, const WaveLayout& w)
{
    Channels c;
    for (size_t at = w.dataAt; at + 4 <= w.dataAt + w.dataBytes; at += 4) {
        c.left.push_back(static_cast<int16_t>(le16(b, at)));
        c.right.push_back(static_cast<int16_t>(le16(b, at + 2)));
    }
    return c;
}

inline int peakOf(const std::vector<int16_t>& samples)
{
    int peak = 0;
    for (int16_t s : samples)
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
}

// Two saves of the same signal: the same samples, and the same bytes
// everywhere else once the dates ("YYYY-MM-DD") are blanked.
inline void expectSameWave(std::vector<uint8_t> actual, std::vector<uint8_t> expected)
{
    const WaveLayout want = walk(expected), got = walk(actual);
    ASSERT_TRUE(want.ok);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.dataBytes, want.dataBytes);
    EXPECT_TRUE(std::equal(actual.begin() + static_cast<long>(got.dataAt),
                           actual.begin() + static_cast<long>(got.dataAt + got.dataBytes),
                           expected.begin() + static_cast<long>(want.dataAt)))
        << "the samples differ";
    ASSERT_EQ(got.dateBytes, 11u);
    ASSERT_EQ(want.dateBytes, 11u);
    std::fill_n(actual.begin() + static_cast<long>(got.dateAt), 10, '?');
    std::fill_n(expected.begin() + static_cast<long>(want.dateAt), 10, '?');
    EXPECT_EQ(actual, expected);
}

}  // namespace zv::test
