#include "internal/base/go_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace belmoric::base {
namespace {

// The shortest decimal that reads back to a finite double: value = 0.digits * 10^point.
struct ShortestDecimal {
  char digits[24];
  int count = 0;
  int point = 0;
  bool negative = false;
};

// std::to_chars without a precision yields the shortest round-trip digits; the scientific form
// carries them with a single leading digit, so the digit string and the exponent can be read off
// it directly. The fixed form is never used: it gives no shortest guarantee for large numbers.
ShortestDecimal Shortest(double value) {
  char text[40];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
  (void)ec;  // 40 bytes always hold a double in scientific form.
  ShortestDecimal dec;
  const char* p = text;
  if (*p == '-') {
    dec.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') dec.digits[dec.count++] = *p;
  }
  // The exponent follows "e" with its sign; from_chars takes a leading '-' but no '+'.
  const char* exponent_text = p + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, end, exponent);
  dec.point = exponent + 1;
  return dec;
}

// Infinities and NaN; true when `value` was one of them.
bool AppendSpecial(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

void AppendExponentForm(std::string& out, const ShortestDecimal& dec) {
  if (dec.negative) out += '-';
  out += dec.digits[0];
  if (dec.count > 1) {
    out += '.';
    out.append(dec.digits + 1, dec.count - 1);
  }
  int exponent = dec.point - 1;
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), magnitude);
  (void)ec;
  out.append(buf, end);
}

void AppendPlainForm(std::string& out, const ShortestDecimal& dec) {
  if (dec.negative) out += '-';
  if (dec.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dec.point), '0');
    out.append(dec.digits, dec.count);
    return;
  }
  if (dec.point >= dec.count) {
    out.append(dec.digits, dec.count);
    out.append(static_cast<size_t>(dec.point - dec.count), '0');
    return;
  }
  out.append(dec.digits, dec.point);
  out += '.';
  out.append(dec.digits + dec.point, dec.count - dec.point);
}

}  // namespace

void AppendFloatG(std::string& out, double value) {
  if (AppendSpecial(out, value)) return;
  ShortestDecimal dec = Shortest(value);
  int exponent = dec.point - 1;
  if (value != 0 && (exponent < -4 || exponent >= 6)) {
    AppendExponentForm(out, dec);
  } else {
    AppendPlainForm(out, dec);
  }
}

void AppendFloatF(std::string& out, double value) {
  if (AppendSpecial(out, value)) return;
  AppendPlainForm(out, Shortest(value));
}

void AppendFloatE(std::string& out, double value) {
  if (AppendSpecial(out, value)) return;
  AppendExponentForm(out, Shortest(value));
}

std::string FormatFloatG(double value) {
  std::string out;
  AppendFloatG(out, value);
  return out;
}

std::string FormatFloatF(double value) {
  std::string out;
  AppendFloatF(out, value);
  return out;
}

std::string FormatFloatE(double value) {
  std::string out;
  AppendFloatE(out, value);
  return out;
}

std::string FormatFloatV(double value) {
  return FormatFloatG(value);
}

}  // namespace belmoric::base
