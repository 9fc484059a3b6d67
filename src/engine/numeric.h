// SPDX-License-Identifier: GPL-3.0-or-later
// Numeric conventions shared by the whole program.
//
// All real arithmetic uses the x87 80-bit extended format (long double on
// x86-64, 64-bit mantissa). Operations that the user's input can drive out of
// range raise FpFault instead of producing NaN or infinity, so a bad F1 or a
// huge frequency surfaces as a message rather than as garbage samples.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

enum class FpFaultKind { InvalidOperation, DivisionByZero, Overflow };

// A floating-point fault. what() is the text shown to the user:
// "Invalid floating point operation", "Floating point division by zero" or
// "Floating point overflow".
class FpFault : public std::runtime_error {
public:
    explicit FpFault(FpFaultKind kind);
    FpFaultKind kind() const noexcept { return m_kind; }

private:
    FpFaultKind m_kind;
};

// Text that cannot be read as an integer (the strict parser only).
class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* fpFaultText(FpFaultKind kind);

// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4, -2.5 -> -2). Raises the
// invalid-operation fault for NaN or a result outside the signed 32-bit range.
int32_t round(long double x);
// Toward zero; same range rule as Round.
int32_t trunc(long double x);

// Round to nearest even without range checks, for the per-sample paths whose
// values are bounded by construction. Never throws.
inline int64_t roundUnchecked(long double x) noexcept
{
    int64_t r;
    asm("fistpll %0" : "=m"(r) : "t"(x) : "st");
    return r;
}

// Natural logarithm: 0 gives the division-by-zero fault, a negative or NaN
// argument the invalid-operation fault.
long double ln(long double x);
// e^x: a result too large for the format gives the overflow fault; underflow
// passes silently as 0.
long double exp(long double x);
// log2(x) * log10(2), with the faults of Ln.
long double log10(long double x);
// base^exponent: exponent 0 gives 1, base 0 with a positive exponent gives 0,
// an integral exponent up to 2147483647 in magnitude is done by repeated
// squaring (1 / result when negative), anything else is Exp(exponent * Ln(base)).
long double power(long double base, long double exponent);
// a / b with the faults of the platform: x / 0 is division by zero, 0 / 0 invalid.
long double divide(long double a, long double b);

// "%.0f": the value taken to 18 significant digits, then rounded at the units
// digit with halves away from zero (0.5 -> "1", 2.5 -> "3", -0.5 -> "-1").
// A value that rounds to zero is "0", never "-0".
std::string formatFixed0(long double x);

// General form: at most 15 significant digits, trailing zeros dropped, the
// given decimal separator ("44.1" or "44,1"). Very large or very small values
// use an exponent ("1.5E20", "2E-7").
std::string formatGeneral(long double x, char decimalSeparator);
// The same with the decimal separator of the current C locale.
std::string formatGeneral(long double x);

// Strict integer from text: optional leading blanks, optional sign, then
// decimal digits or "$" and hexadecimal digits, the whole text, within the
// signed 32-bit range. Anything else throws ConvertError.
int32_t strToInt(std::string_view text);

// Lenient integer from text, same grammar. errorPos is 0 when the text is
// valid, otherwise the 1-based position of the first offending character
// (one past the end when the text stops too early). value is 0 on error.
struct IntParse {
    int32_t value = 0;
    int errorPos = 0;
    bool ok() const { return errorPos == 0; }
};
IntParse parseInt(std::string_view text);

// A whole number as plain decimal digits, with a leading '-' allowed, the
// whole text, within the signed 32-bit range: no blanks, no '+', no point,
// exponent or hexadecimal. Anything else gives nothing.
std::optional<int32_t> parseDecimal(std::string_view text);

// The program's one pseudo-random sequence: seed := seed * 134775813 + 1
// (mod 2^32), result := seed / 2^32, so 0 <= result < 1. Starts from seed 0.
class Random {
public:
    long double next() noexcept
    {
        m_seed = m_seed * 134775813u + 1u;
        return static_cast<long double>(m_seed) * 0x1p-32L;
    }
    uint32_t seed() const noexcept { return m_seed; }

private:
    uint32_t m_seed = 0;
};

}  // namespace zv
