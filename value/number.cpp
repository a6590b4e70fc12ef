#include "value/number.hpp"

#include <locale.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "value/text.hpp"
#include "value/utf8.hpp"

namespace value {

namespace {

// ASCII classes: the <cctype> ones follow the host's locale (a single-byte locale counts high
// bytes as letters, a Turkish one lowers 'I' to a dotless i).
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
int digit_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = text::ascii_lower(c);
  return c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
}

// The white space int() and float() strip: the ASCII " \t\n\v\f\r" (not \x1c-\x1f, which
// str.strip() takes), and the non-ASCII white space ascii_digits has made ' '.
std::string_view strip_number(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Unicode decimal digits turned into ASCII ones and non-ASCII white space into ' ', the rest
// kept: int() and float() read any.
std::string ascii_digits(std::string_view s) {
  if (text::is_ascii(s)) return std::string(s);
  std::string out;
  for (char32_t c : utf8::decode(s)) {
    if (c >= 128 && text::is_decimal(c)) {
      // Decimal digits come in runs of ten starting at zero.
      char32_t start = c;
      while (start > 0 && text::is_decimal(start - 1)) --start;
      out += static_cast<char>('0' + (c - start) % 10);
    } else if (c >= 128 && text::is_space(c)) {
      out += ' ';
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

// The text without its underscores; false when one is not between two digits.
bool drop_underscores(const std::string& s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
    } else if (i == 0 || i + 1 >= s.size() || !ascii_digit(s[i - 1]) || !ascii_digit(s[i + 1])) {
      return false;
    }
  }
  return true;
}

bool valid_float(const std::string& clean, double& out) {
  if (clean.empty()) return false;
  size_t sign = clean[0] == '+' || clean[0] == '-' ? 1 : 0;
  double sgn = sign && clean[0] == '-' ? -1.0 : 1.0;
  std::string body;
  for (size_t i = sign; i < clean.size(); ++i) body += text::ascii_lower(clean[i]);
  if (body == "inf" || body == "infinity") {
    out = sgn * HUGE_VAL;
    return true;
  }
  if (body == "nan") {
    out = std::copysign(std::nan(""), sgn);
    return true;
  }
  // Only decimal digits, one point and an exponent: hexadecimal and the rest are refused.
  size_t i = 0;
  bool digits = false;
  while (i < body.size() && ascii_digit(body[i])) ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && ascii_digit(body[i])) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t start = i;
    while (i < body.size() && ascii_digit(body[i])) ++i;
    if (i == start) return false;
  }
  if (i != body.size()) return false;
  out = sgn * decimal_to_double(body);
  return true;
}

}  // namespace

double decimal_to_double(std::string_view numeral) {
  std::string_view n = numeral;
  bool plus = !n.empty() && n[0] == '+';  // from_chars takes a minus only
  if (plus) n.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), d);
  if (r.ec == std::errc() && r.ptr == n.data() + n.size()) return d;
  // Out of range: strtod in the C locale gives the infinity or the (signed) zero.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(n);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double float_from_text(std::string_view text) {
  std::string clean;
  double d = 0;
  if (!drop_underscores(std::string(strip_number(ascii_digits(text))), clean) ||
      !valid_float(clean, d)) {
    throw InvalidValue("could not convert string to float: " + text_repr(text));
  }
  return d;
}

Int int_from_text(std::string_view text, int64_t base) {
  if (base != 0 && (base < 2 || base > 36)) {
    throw InvalidValue("int() base must be >= 2 and <= 36, or 0");
  }
  const int64_t given = base;
  auto bad = [&]() {
    // Python shows at most 200 characters of the text's repr.
    return InvalidValue("invalid literal for int() with base " + std::to_string(given) + ": " +
                        text::slice(text_repr(text), 0, 200));
  };
  std::string s(strip_number(ascii_digits(text)));
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  auto prefix_base = [](char c) {
    c = text::ascii_lower(c);
    return c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 0;
  };
  // Base 0 refuses leading zeros without a prefix ('010'), but reads zero ('00').
  bool only_zero = false;
  if (i + 1 < s.size() && s[i] == '0' && prefix_base(s[i + 1]) != 0 &&
      (base == 0 || base == prefix_base(s[i + 1]))) {
    base = prefix_base(s[i + 1]);
    i += 2;
    if (i < s.size() && s[i] == '_') ++i;  // one underscore may follow the prefix
  } else if (base == 0) {
    only_zero = i < s.size() && s[i] == '0';
    base = 10;
  }
  // Digits up to the first character that is none; the rest must be empty, but the digit limit
  // is Python's first complaint.
  std::string digits;
  bool rest = false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] == '_') {
      if (j == i || j + 1 >= s.size() || digit_value(s[j + 1]) >= base) throw bad();
      continue;
    }
    if (digit_value(s[j]) >= base) {
      rest = true;
      break;
    }
    digits += s[j];
  }
  if (digits.empty()) throw bad();
  Int v = Int::parse(digits, static_cast<int>(base));  // Python's digit limit is its error
  if (rest || (only_zero && v.sign() != 0)) throw bad();
  return negative ? -v : v;
}

char* short_float_repr(double x, char* out) {
  constexpr double kLimit = 0x1p50;
  const double a = std::fabs(x);
  if (!(a < kLimit)) return nullptr;  // NaN and infinities fail the comparison too
  if (a < 1e-4 && a != 0) return nullptr;
  // The fewest decimal places f at which some m / 10^f reads back as a. Below 2^50, 10^-f is
  // over four units in the last place of a, so at most one multiple of 10^-f reads back as a:
  // the nearest, m. Fewer places means fewer significant digits, so m and f are the shortest
  // digits, which repr prints. m and 10^f are exact doubles, so the division is rounded once,
  // as reading the numeral back is.
  for (int f = 0; f < 18; ++f) {
    const double y = a * detail::kPow10Double[f];
    if (!(y < kLimit)) return nullptr;
    const auto m = static_cast<uint64_t>(y + 0.5);  // y + 0.5 is exact below 2^52
    if (static_cast<double>(m) / detail::kPow10Double[f] != a) continue;
    const detail::FixedText fixed(m, static_cast<size_t>(f));
    // digits(m) - f above -4: positional (m has no trailing zero when f > 0, else f - 1 places
    // would have done)
    if (fixed.whole == 0 && fixed.frac < detail::kPow10[f] / 10000 && m != 0) return nullptr;
    char* p = out;
    if (std::signbit(x)) *p++ = '-';
    p = fixed.write(p);
    if (f == 0) {
      *p++ = '.';
      *p++ = '0';
    }
    return p;
  }
  return nullptr;
}

}  // namespace value
