#pragma once

#include <string>

namespace belmoric::base {

// Float texts of the Go formatting rules, always with the fewest digits that read back to the
// same double. Infinities print "+Inf" and "-Inf", any NaN prints "NaN", negative zero "-0".

// Exponent form when the decimal exponent is below -4 or at least 6, plain otherwise: 1e+06,
// 123456, 1e-05, 0.0001 (strconv's 'g' with the shortest precision).
std::string FormatFloatG(double value);
// Plain digits, never an exponent: 1000000, 0.00001 (strconv's 'f').
std::string FormatFloatF(double value);
// Always the exponent form, with at least two exponent digits: 1e+06, 1.5e-07 (strconv's 'e').
std::string FormatFloatE(double value);
// The default text of a float64 value ("%v"), which is the 'g' form.
std::string FormatFloatV(double value);

// The same texts appended to `out`, for callers that build a line in one buffer.
void AppendFloatG(std::string& out, double value);
void AppendFloatF(std::string& out, double value);
void AppendFloatE(std::string& out, double value);

}  // namespace belmoric::base
