// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the body of kQuarterSine: one exact hexadecimal long double literal
// per line, so that the compiler reads back the very values std::sin gave.
#include "quarter_sine.h"

#include <cmath>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Made by quarter_sine_gen; do not edit.\n");
    for (int32_t n = 0; n <= zv::kQuarterSineSteps; ++n)
        std::fprintf(out, "%LaL,\n", std::sin(zv::quarterSineAngle(n)));
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
