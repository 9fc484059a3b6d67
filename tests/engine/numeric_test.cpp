// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using zv::FpFault;
using zv::FpFaultKind;

// Runs `f` and returns the kind of the FpFault it throws; an exception of another type passes
// through to the test framework.
FpFaultKind faultOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const FpFault& e) {
        return e.kind();
    }
    // The failure is recorded here because the return below must still yield some kind: a test
    // expecting Overflow would otherwise pass when nothing was thrown.
    ADD_FAILURE() << "no fault raised";
    return FpFaultKind::Overflow;
}

// The range applies to the rounded result, not the argument: 2147483647.4 becomes 2147483647 and
// fits, while 2147483647.5 is a tie whose even neighbour, 2147483648, does not.
TEST(Round, TiesGoToEvenAndRangeIsSigned32Bit)
{
    const struct {
        long double x;
        int32_t expected;
    } cases[] = {
        {2.5L, 2},
        {3.5L, 4},
        {-2.5L, -2},
        {-3.5L, -4},
        {0.5L, 0},
        {1.5L, 2},
        {2.4999L, 2},
        {-0.4L, 0},
        {3276.7L, 3277},
        {8230.6L, 8231},
        {2147483647.0L, 2147483647},
        {2147483647.4L, 2147483647},
        {-2147483648.0L, INT32_MIN},
        {-2147483648.4L, INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zv::round(c.x), c.expected) << static_cast<double>(c.x);

    // Infinity and NaN have no integer value and raise the same fault as a finite number out of
    // range.
    for (long double bad : {2147483647.5L, 2147483648.0L, -2147483648.6L, 1e30L,
                            std::numeric_limits<long double>::infinity(), std::nanl("")}) {
        EXPECT_EQ(faultOf([&] { zv::round(bad); }), FpFaultKind::InvalidOperation) << static_cast<double>(bad);
    }
}

TEST(Trunc, TowardZeroWithTheSameRange)
{
    EXPECT_EQ(zv::trunc(19.99999L), 19);
    EXPECT_EQ(zv::trunc(-19.99999L), -19);
    // The fraction is dropped before the range counts, so this fits although round would fault on
    // the same value.
    EXPECT_EQ(zv::trunc(2147483647.9L), 2147483647);
    EXPECT_EQ(faultOf([] { zv::trunc(2147483648.0L); }), FpFaultKind::InvalidOperation);
}

TEST(Logarithms, ValuesAndFaults)
{
    EXPECT_EQ(zv::ln(1.0L), 0.0L);
    EXPECT_NEAR(static_cast<double>(zv::ln(10.0L)), 2.302585092994046, 1e-15);
    // Doubles near 3 lie about 4.4e-16 apart, so this tolerance accepts only a result that
    // converts to exactly 3.0.
    EXPECT_NEAR(static_cast<double>(zv::log10(1000.0L)), 3.0, 1e-17);
    EXPECT_EQ(zv::log10(1.0L), 0.0L);
    // Zero and negative arguments raise different faults: the logarithm has a pole at zero and no
    // real value below it.
    EXPECT_EQ(faultOf([] { zv::ln(0.0L); }), FpFaultKind::DivisionByZero);
    EXPECT_EQ(faultOf([] { zv::ln(-1.0L); }), FpFaultKind::InvalidOperation);
    EXPECT_EQ(faultOf([] { zv::log10(0.0L); }), FpFaultKind::DivisionByZero);
    EXPECT_EQ(faultOf([] { zv::log10(-5.0L); }), FpFaultKind::InvalidOperation);
}

TEST(Exp, OverflowFaultsUnderflowPasses)
{
    EXPECT_EQ(zv::exp(0.0L), 1.0L);
    // The true value, near 1e-43430, is too small for a long double and becomes zero without a
    // fault.
    EXPECT_EQ(zv::exp(-100000.0L), 0.0L);
    EXPECT_EQ(faultOf([] { zv::exp(20000.0L); }), FpFaultKind::Overflow);
}

TEST(Divide, ZeroDivisorFaults)
{
    EXPECT_EQ(zv::divide(3000.0L, 300.0L), 10.0L);
    EXPECT_EQ(faultOf([] { zv::divide(1.0L, 0.0L); }), FpFaultKind::DivisionByZero);
    // Zero over zero has no defined quotient, so its kind differs from that of a nonzero dividend.
    EXPECT_EQ(faultOf([] { zv::divide(0.0L, 0.0L); }), FpFaultKind::InvalidOperation);
}

TEST(Power, PathsByExponent)
{
    EXPECT_EQ(zv::power(10.0L, 0.0L), 1.0L);
    // A zero exponent gives 1 even for a zero base.
    EXPECT_EQ(zv::power(0.0L, 0.0L), 1.0L);
    EXPECT_EQ(zv::power(0.0L, 2.5L), 0.0L);
    // Integral exponents go by repeated squaring: exact where the result is.
    EXPECT_EQ(zv::power(10.0L, -1.0L), 0.1L);
    EXPECT_EQ(zv::power(2.0L, 10.0L), 1024.0L);
    // A negative base works only with an integral exponent; the logarithm path would fault on it,
    // as the -2 to the 0.5 case below does.
    EXPECT_EQ(zv::power(-2.0L, 3.0L), -8.0L);
    EXPECT_EQ(zv::power(2.0L, -2.0L), 0.25L);
    // Anything else through Exp and Ln.
    EXPECT_EQ(zv::power(10.0L, -0.6L), zv::exp(-0.6L * zv::ln(10.0L)));
    EXPECT_EQ(faultOf([] { zv::power(-2.0L, 0.5L); }), FpFaultKind::InvalidOperation);
    EXPECT_EQ(faultOf([] { zv::power(0.0L, -1.0L); }), FpFaultKind::DivisionByZero);
    EXPECT_EQ(faultOf([] { zv::power(10.0L, 6000.0L); }), FpFaultKind::Overflow);
}

TEST(FpFault, CarriesThePlatformText)
{
    EXPECT_STREQ(FpFault(FpFaultKind::InvalidOperation).what(), "Invalid floating point operation");
    EXPECT_STREQ(FpFault(FpFaultKind::DivisionByZero).what(), "Floating point division by zero");
    EXPECT_STREQ(FpFault(FpFaultKind::Overflow).what(), "Floating point overflow");
}

// Halves go away from zero here, unlike in round: 2.5 gives "3" where round gives 2. A negative
// value that rounds to zero loses its sign, so -0.3 gives "0". Rounding happens twice:
// 0.49999999999999999999 becomes 0.5 at 18 digits, and then "1".
TEST(FormatFixed0, HalvesAwayFromZeroAfter18Digits)
{
    const struct {
        long double x;
        const char* text;
    } cases[] = {
        {0.5L, "1"},
        {2.5L, "3"},
        {1.5L, "2"},
        {-0.5L, "-1"},
        {-2.5L, "-3"},
        {0.4999L, "0"},
        {-0.3L, "0"},
        {0.0L, "0"},
        {1657.5L, "1658"},
        {955.2L, "955"},
        {300.0L, "300"},
        {3000.01L, "3000"},
        {99.5L, "100"},
        {999999.5L, "1000000"},
        // Only 18 significant digits count: the tail below them cannot tip a half.
        {0.49999999999999999999L, "1"},
        {123456789012345678.0L, "123456789012345678"},
        {1e20L, "100000000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zv::formatFixed0(c.x), c.text) << static_cast<double>(c.x);
}

// Fifteen integer digits still print plainly, while 1e15, which needs sixteen, switches to the
// exponent form. That form has no plus sign or padding, and it uses the given separator too.
TEST(FormatGeneral, FifteenDigitsTrailingZerosDroppedLocaleSeparator)
{
    const struct {
        long double x;
        char sep;
        const char* text;
    } cases[] = {
        {44.1L, '.', "44.1"},   {44.1L, ',', "44,1"},
        {250.0L, '.', "250"},   {0.0L, '.', "0"},
        {-12.5L, '.', "-12.5"}, {1.0L / 3.0L, '.', "0.333333333333333"},
        {0.001L, '.', "0.001"}, {123456789012345.0L, '.', "123456789012345"},
        {1e15L, '.', "1E15"},   {1.5e20L, ',', "1,5E20"},
        {2e-7L, '.', "2E-7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zv::formatGeneral(c.x, c.sep), c.text) << static_cast<double>(c.x);
}

TEST(IntegerText, StrictAndLenientGrammar)
{
    const struct {
        const char* text;
        int32_t value;
        // Counted from 1, the position of the character that stopped the parse, or one past the
        // end when the text ran out: "-" gives 2. An overflow points at the digit that caused it,
        // so "2147483648" gives 10.
        int errorPos;  // 0: valid
    } cases[] = {
        {"180", 180, 0},
        {"  42", 42, 0},
        {"+7", 7, 0},
        {"-300", -300, 0},
        {"$FF", 255, 0},
        {"$ff", 255, 0},
        {"-$10", -16, 0},
        {"2147483647", 2147483647, 0},
        {"-2147483648", INT32_MIN, 0},
        {"$7FFFFFFF", 2147483647, 0},
        {"", 0, 1},
        {"   ", 0, 4},
        {"-", 0, 2},
        {"12 ", 0, 3},
        {"1x", 0, 2},
        {"x", 0, 1},
        {"1.5", 0, 2},
        {"$", 0, 2},
        {"$G", 0, 2},
        {"2147483648", 0, 10},
        {"-2147483649", 0, 11},
        {"$80000000", 0, 9},
    };
    for (const auto& c : cases) {
        const zv::IntParse r = zv::parseInt(c.text);
        EXPECT_EQ(r.errorPos, c.errorPos) << '"' << c.text << '"';
        // The value is 0 for each rejected text, even after good digits, as in "12 ".
        EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
        if (c.errorPos == 0)
            EXPECT_EQ(zv::strToInt(c.text), c.value);
        else
            EXPECT_THROW(zv::strToInt(c.text), zv::ConvertError) << '"' << c.text << '"';
    }
}

TEST(Random, FixedSequenceFromSeedZero)
{
    zv::Random r;
    // seed 1, then 1 * 134775813 + 1, then that * 134775813 + 1 (mod 2^32).
    EXPECT_EQ(r.next(), 0x1p-32L);
    EXPECT_EQ(r.seed(), 1u);
    // Each call advances the seed and returns it divided by 2^32. Scaling by a power of two is
    // exact, so equality can be tested.
    EXPECT_EQ(r.next(), 134775814.0L * 0x1p-32L);
    EXPECT_EQ(r.seed(), 134775814u);
    r.next();
    // The unsigned product wraps modulo 2^32, just as the generator's own step must.
    EXPECT_EQ(r.seed(), 134775814u * 134775813u + 1u);

    // Two fresh generators must stay in lockstep, which fails if they share state or start from
    // differing seeds.
    zv::Random a, b;
    for (int i = 0; i < 100000; ++i) {
        // Kept in a variable because another call would advance `a` past `b`.
        const long double x = a.next();
        ASSERT_EQ(x, b.next());
        ASSERT_GE(x, 0.0L);
        ASSERT_LT(x, 1.0L);
    }
}

}  // namespace
