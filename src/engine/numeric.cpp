// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/numeric.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zv {

namespace {

// Does checked real arithmetic and converts numbers to and from text. The arithmetic functions
// test operands or results and report trouble through fault(), which throws FpFault; power() is
// built on divide(), ln() and exp() and so passes on their faults. Both formatters take their
// digits from toDecimal() and place sign, separator and zeros themselves. parseInt() reports an
// error position, which strToInt() turns into an exception, while parseDecimal() has a narrower
// grammar and a loop of its own.
constexpr long double kLog10Of2 = 0.301029995663981195213738894724493027L;

[[noreturn]] void fault(FpFaultKind kind) { throw FpFault(kind); }

int32_t checkedInt32(long double rounded)
{
    // Written as a negated range test so that NaN, which fails both comparisons, faults too. It
    // must come before the cast, which is undefined for a value that does not fit.
    if (!(rounded >= -2147483648.0L && rounded <= 2147483647.0L))
        fault(FpFaultKind::InvalidOperation);
    return static_cast<int32_t>(rounded);
}

// Decimal digits and exponent of |x| to `digits` significant digits:
// |x| = 0.d1d2...dn * 10^(exponent + 1).
struct Decimal {
    std::string digits;
    int exponent = 0;
};

// Lets snprintf do the rounding and picks its output apart: 1234.5 at 6 digits prints as
// 1.23450e+03, which gives the digits "123450" and the exponent 3. Keeping digits only drops the
// decimal point, whichever character the locale uses. ax must be finite and not negative.
Decimal toDecimal(long double ax, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*Le", digits - 1, ax);
    Decimal d;
    const char* p = buf;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9')
            d.digits.push_back(*p);
    if (*p == 'e')
        d.exponent = std::atoi(p + 1);
    return d;
}

// Adds one to a string of decimal digits, growing it on carry out.
void increment(std::string& digits)
{
    for (auto i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    // The carry has passed through the whole string: "99" is "00" by now and becomes "100".
    digits.insert(digits.begin(), '1');
}

std::string nonFiniteText(long double x)
{
    if (std::isnan(x))
        return "NAN";
    return x < 0 ? "-INF" : "INF";
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a hexadecimal digit in either case, or -1, which parseInt() takes as an offending
// character.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

FpFault::FpFault(FpFaultKind kind) : std::runtime_error(fpFaultText(kind)), m_kind(kind) {}

const char* fpFaultText(FpFaultKind kind)
{
    switch (kind) {
    case FpFaultKind::InvalidOperation: return "Invalid floating point operation";
    case FpFaultKind::DivisionByZero: return "Floating point division by zero";
    case FpFaultKind::Overflow: return "Floating point overflow";
    }
    return "Invalid floating point operation";
}

int32_t round(long double x)
{
    if (std::isnan(x))
        fault(FpFaultKind::InvalidOperation);
    // rint rounds in the current mode (nearest, ties to even) like nearbyint,
    // but without saving and restoring the FPU state: many times faster.
    return checkedInt32(std::rint(x));
}

int32_t trunc(long double x)
{
    if (std::isnan(x))
        fault(FpFaultKind::InvalidOperation);
    return checkedInt32(std::trunc(x));
}

long double ln(long double x)
{
    if (std::isnan(x) || x < 0)
        fault(FpFaultKind::InvalidOperation);
    if (x == 0)
        fault(FpFaultKind::DivisionByZero);
    return std::log(x);
}

long double exp(long double x)
{
    if (std::isnan(x))
        fault(FpFaultKind::InvalidOperation);
    const long double r = std::exp(x);
    if (std::isinf(r))
        fault(FpFaultKind::Overflow);
    return r;
}

long double log10(long double x)
{
    if (std::isnan(x) || x < 0)
        fault(FpFaultKind::InvalidOperation);
    if (x == 0)
        fault(FpFaultKind::DivisionByZero);
    return std::log2(x) * kLog10Of2;
}

long double divide(long double a, long double b)
{
    if (std::isnan(a) || std::isnan(b))
        fault(FpFaultKind::InvalidOperation);
    if (b == 0)
        fault(a == 0 ? FpFaultKind::InvalidOperation : FpFaultKind::DivisionByZero);
    const long double r = a / b;
    // An infinite dividend may pass on its infinity; only a finite one whose quotient grew too
    // large is an overflow.
    if (std::isinf(r) && !std::isinf(a))
        fault(FpFaultKind::Overflow);
    return r;
}

long double power(long double base, long double exponent)
{
    // Tested before the base is looked at, so 0^0 gives 1.
    if (exponent == 0)
        return 1.0L;
    if (base == 0 && exponent > 0)
        return 0.0L;
    // Integral exponents avoid the logarithm, so a negative base works here. The magnitude limit
    // keeps the cast to int64_t in range.
    if (exponent == std::trunc(exponent) && std::fabs(exponent) <= 2147483647.0L) {
        auto n = static_cast<int64_t>(exponent);
        const bool negative = n < 0;
        uint64_t e = negative ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
        long double result = 1.0L;
        long double square = base;
        // Goes through the bits of e from the lowest up. For exponent 5, binary 101, result takes
        // base, skips base^2 and takes base^4.
        while (e != 0) {
            if (e & 1u)
                result *= square;
            e >>= 1;
            if (e != 0)
                square *= square;
        }
        if (std::isinf(result))
            fault(FpFaultKind::Overflow);
        // Base 0 with a negative integral exponent arrives with result 0 and gets its
        // division-by-zero fault from divide().
        return negative ? divide(1.0L, result) : result;
    }
    // A negative base that gets this far, as in (-2)^0.5, raises the invalid-operation fault in
    // ln().
    return exp(exponent * ln(base));
}

std::string formatFixed0(long double x)
{
    if (!std::isfinite(x))
        return nonFiniteText(x);
    if (x == 0)
        return "0";
    const bool negative = x < 0;
    const Decimal d = toDecimal(negative ? -x : x, 18);
    const int intDigits = d.exponent + 1;  // digits before the decimal point
    std::string text;
    if (intDigits <= 0) {
        // Below 1: only 0.5 and above (at 18 digits) rounds up to 1.
        text.assign(1, (intDigits == 0 && d.digits[0] >= '5') ? '1' : '0');
    } else if (intDigits >= static_cast<int>(d.digits.size())) {
        text = d.digits + std::string(static_cast<size_t>(intDigits) - d.digits.size(), '0');
    } else {
        text = d.digits.substr(0, static_cast<size_t>(intDigits));
        // Looking at the next digit alone sends halves away from zero: 2.5 has one integer digit,
        // "2", and the 5 after it makes "3".
        if (d.digits[static_cast<size_t>(intDigits)] >= '5')
            increment(text);
    }
    // Checked after rounding, so -0.3, which has become "0", gets no sign.
    if (negative && text != "0")
        text.insert(text.begin(), '-');
    return text;
}

std::string formatGeneral(long double x, char decimalSeparator)
{
    if (!std::isfinite(x))
        return nonFiniteText(x);
    if (x == 0)
        return "0";
    const bool negative = x < 0;
    Decimal d = toDecimal(negative ? -x : x, 15);
    // Dropped before the layout is chosen, since the number of digits left decides whether a
    // separator is written at all.
    while (d.digits.size() > 1 && d.digits.back() == '0')
        d.digits.pop_back();
    std::string text;
    // Exponent -5 still gets the plain form: 0.00002 is written out, 0.000002 becomes "2E-6".
    if (d.exponent >= 15 || d.exponent < -5) {
        text = d.digits.substr(0, 1);
        if (d.digits.size() > 1) {
            text.push_back(decimalSeparator);
            text += d.digits.substr(1);
        }
        text += 'E';
        text += std::to_string(d.exponent);
    } else if (d.exponent < 0) {
        text = "0";
        text.push_back(decimalSeparator);
        // For 0.05 the exponent is -2, so one zero stands between the separator and the digit 5.
        text += std::string(static_cast<size_t>(-d.exponent - 1), '0');
        text += d.digits;
    } else {
        const auto intDigits = static_cast<size_t>(d.exponent) + 1;
        if (d.digits.size() <= intDigits) {
            // Puts back zeros dropped above: 1200 comes as "12" with exponent 3 and needs four
            // integer digits.
            text = d.digits + std::string(intDigits - d.digits.size(), '0');
        } else {
            text = d.digits.substr(0, intDigits);
            text.push_back(decimalSeparator);
            text += d.digits.substr(intDigits);
        }
    }
    if (negative)
        text.insert(text.begin(), '-');
    return text;
}

std::string formatGeneral(long double x)
{
    const std::lconv* lc = std::localeconv();
    const char sep = (lc && lc->decimal_point && lc->decimal_point[0]) ? lc->decimal_point[0] : '.';
    return formatGeneral(x, sep);
}

IntParse parseInt(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    }
    // Positions are reported from 1, which leaves 0 free to mean success.
    const auto fail = [](size_t pos) { return IntParse{0, static_cast<int>(pos) + 1}; };
    // Catches a text that ends before its first digit: "-" fails at position 2, an empty one at 1.
    if (i >= text.size())
        return fail(i);
    // Magnitude limit: 2147483648 for a negative number, 2147483647 otherwise.
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = base == 16 ? hexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            return fail(i);
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Tested after each digit, so value stays far below the 64-bit range however long the text
        // is. "2147483648" fails at position 10, while "-2147483648" passes.
        if (value > limit)
            return fail(i);
    }
    const int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return IntParse{static_cast<int32_t>(signedValue), 0};
}

std::optional<int32_t> parseDecimal(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    // Only one '-' was taken off, so a second sign, a blank or a lone "-" is turned down here.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
    int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    // Negated in 64 bits, where 2147483648 still fits, and narrowed afterwards.
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t strToInt(std::string_view text)
{
    const IntParse r = parseInt(text);
    if (!r.ok())
        throw ConvertError("'" + std::string(text) + "' is not a valid integer value");
    return r.value;
}

}  // namespace zv
