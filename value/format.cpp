// Python's two formatting languages: str % args (Objects/unicodeobject.c) and format(v, spec)
// (Python/formatter_unicode.c). Widths and precisions count code points, as Python's do.
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "value/detail/integral.hpp"
#include "value/number.hpp"
#include "value/ops.hpp"
#include "value/utf8.hpp"

namespace value::ops {
namespace {

// A width or precision above this is refused (ResultTooLarge) rather than building the text.
constexpr long long kMaxWidth = 1LL << 26;

// Being [[noreturn]] lets a default case in a switch end with this call: control cannot run on
// into the code below with half-read input.
[[noreturn]] void value_error(const std::string& m) {
  throw InvalidValue(m);
}

using detail::is_integral;
using detail::to_int;

// The UTF-8 bytes of one code point, so the result can be longer than one char; callers that need
// a width must count code points, not size().
std::string char_text(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

// Zero or negative n appends nothing, so callers can pass a plain difference of width and length
// without testing it. n counts code points: a fill of U+20AC with n = 4 adds 12 bytes.
void append_fill(std::string& out, char32_t fill, long long n) {
  if (n <= 0) return;
  if (n > kMaxWidth) throw ResultTooLarge("result too large");
  if (fill < 0x80) {
    out.append(static_cast<size_t>(n), static_cast<char>(fill));
    return;
  }
  // A non-ASCII fill is encoded once and its bytes are repeated, since std::string can repeat a
  // single char and not a sequence.
  std::string f = char_text(fill);
  for (long long i = 0; i < n; ++i) out += f;
}

// Python's int.__format__ / %x use lower-case digits with a 0x/0o/0b prefix after the sign.
std::string int_in_base(const Int& i, int base) {
  if (base == 10) return int_decimal(i);
  // The digits come from the magnitude so that the sign can stand before the prefix: -255 in base
  // 16 gives "-0xff", not "0x-ff". format_long relies on this layout when it cuts the prefix out
  // again.
  std::string digits = i.abs().to_string(base);
  std::string prefix = base == 16 ? "0x" : base == 8 ? "0o" : "0b";
  return (i.sign() < 0 ? "-" : "") + prefix + digits;
}

// "%.*f" of a finite x from its exact digits, when fixed_digits has them: an integer to print,
// where printf's general machinery would be many times dearer. Written to buf (48 bytes: a
// sign, 20 digits, a point and up to 19 places), its length returned; 0 when fixed_digits has
// no digits for it.
size_t fixed_chars(double x, int places, char* buf) {
  uint64_t digits;
  if (!fixed_digits(x, places, digits)) return 0;
  char* t = buf;
  if (std::signbit(x)) *t++ = '-';  // "-0.00" too, as printf writes it
  t = detail::FixedText(digits, static_cast<size_t>(places)).write(t);
  return static_cast<size_t>(t - buf);
}

// On false, out is left as it was and the caller must print the number another way. A length of 0
// is free to mean failure because a printed number has at least one digit.
bool fixed_text(double x, int places, std::string& out) {
  char buf[48];
  const size_t n = fixed_chars(x, places, buf);
  if (n == 0) return false;
  out.assign(buf, n);
  return true;
}

// PyOS_double_to_string for the codes e E f F g G and 'r' (repr).
std::string double_text(double x, char type, int precision, bool alt, bool no_neg_0,
                        bool add_dot_0) {
  bool upper = type == 'E' || type == 'F' || type == 'G';
  if (std::isnan(x)) return upper ? "NAN" : "nan";
  // NaN and infinity leave here, before the exponent parsing and digit edits below, which need
  // finite text. NaN never carries a sign, while negative infinity keeps its '-', which
  // format_float later strips and hands to format_number.
  if (std::isinf(x)) return std::string(x < 0 ? "-" : "") + (upper ? "INF" : "inf");
  std::string out;
  // The shortcut returns at once, so it is closed to the flags that change the text afterwards: a
  // negative value that rounds to "-0.00" must still reach the sign removal at the end when
  // no_neg_0 is set.
  if ((type == 'f' || type == 'F') && !alt && !add_dot_0 && !no_neg_0 &&
      fixed_text(x, precision, out)) {
    return out;
  }
  if (type == 'r') {
    out = float_repr(x);
    // The alternate form keeps a decimal point even in exponent notation.
    if (alt && out.find('.') == std::string::npos) {
      // With no 'e' in the text, find gives npos and min turns that into the end of the string.
      // With one, the point goes before the exponent: "1e+16" becomes "1.e+16".
      size_t e = std::min(out.find('e'), out.size());
      out = out.substr(0, e) + '.' + out.substr(e);
    }
  } else {
    if (precision > kMaxWidth) throw ResultTooLarge("result too large");
    // Prints x with one printf code, trying the cheapest way first: exact digits for fixed
    // notation, then std::to_chars, then snprintf. The alternate form goes straight to snprintf,
    // because to_chars has no counterpart of '#'.
    auto print = [&](char code, int prec) {
      if (!alt && (code == 'f' || code == 'F')) {
        if (std::string r; fixed_text(x, prec, r)) return r;  // format()'s add_dot_0 and 'z'
      }
      if (!alt) {
        // std::to_chars prints exactly what printf does for these codes, without its
        // multi-precision machinery.
        char fast[128];
        std::chars_format cf = code == 'f' || code == 'F'   ? std::chars_format::fixed
                               : code == 'e' || code == 'E' ? std::chars_format::scientific
                                                            : std::chars_format::general;
        auto [end, ec] = std::to_chars(fast, fast + sizeof fast, x, cf, prec);
        // to_chars reports an error when the text does not fit in fast. 1e300 in fixed notation
        // with 6 places needs 308 characters, so it falls through to snprintf, which can size its
        // buffer.
        if (ec == std::errc()) {
          std::string r(fast, end);
          // to_chars writes a lower-case exponent mark, so the upper-case codes need it changed
          // here. 'F' needs nothing: a finite number in fixed notation has no letters.
          if (code == 'E' || code == 'G') {
            for (char& c : r) c = c == 'e' ? 'E' : c;
          }
          return r;
        }
      }
      char fmt[8];
      std::snprintf(fmt, sizeof fmt, "%%%s.*%c", alt ? "#" : "", code);
      // printf takes its decimal point from the locale: print in the C locale, whatever the host
      // has set (uselocale changes this thread only).
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      // A guard object rather than a plain call at the end: the thread's former locale comes back
      // on both returns below, and also if allocating the string throws.
      struct InCLocale {
        locale_t before = uselocale(c_locale);
        ~InCLocale() { uselocale(before); }
      } in_c;
      char buf[128];
      // snprintf returns the full length even when it had to cut the text. If that length does not
      // fit, the second call prints into a string of n + 1 bytes, the extra one for the
      // terminating zero, which resize then drops.
      int n = std::snprintf(buf, sizeof buf, fmt, prec, x);
      if (n < static_cast<int>(sizeof buf)) return std::string(buf, static_cast<size_t>(n));
      std::string r(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(r.data(), r.size(), fmt, prec, x);
      r.resize(static_cast<size_t>(n));
      return r;
    };
    out = print(type, precision);
    if (add_dot_0) {
      // No presentation type with a precision: 'g', but scientific already from exponent
      // p - 1, and fixed-point results keep one fractional digit.
      int p = precision == 0 ? 1 : precision;
      // The exponent is read from rounded text, since rounding can raise it. For 9.99 with
      // precision 2, print('e', 1) gives "1.0e+01": the exponent 1 equals p - 1, so scientific
      // form is used where 'g' would give "10".
      std::string e = print('e', p - 1);
      auto exponent = Int::parse(std::string_view(e).substr(e.find('e') + 1)).to_int64();
      if (exponent >= -4 && exponent == p - 1) {
        out = e;
        // Drops trailing zeros of the mantissa, as 'g' does, then a point left bare: "1.0e+01"
        // becomes "1e+01". The alternate form keeps them.
        if (!alt && out.find('.') != std::string::npos) {
          size_t epos = out.find('e');
          size_t last = epos;
          while (last > 0 && out[last - 1] == '0') --last;
          if (last > 0 && out[last - 1] == '.') --last;
          out.erase(last, epos - last);
        }
      }
      // Runs after the choice above, so a result in scientific form is left alone. 5.0 with
      // precision 3 prints as "5" and becomes "5.0".
      if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    }
  }
  // The sign goes when no digit from 1 to 9 stands before the exponent, judged on the rounded text
  // rather than on x: -0.001 with two places prints "-0.00" and becomes "0.00". Digits of the
  // exponent do not count. Without an exponent, both searches give npos for a zero, and the
  // comparison still holds.
  if (no_neg_0 && !out.empty() && out[0] == '-') {
    size_t end = out.find_first_of("eE");
    if (out.find_first_of("123456789", 1) >= end) out.erase(0, 1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// str % args

constexpr int kLjust = 1, kSign = 2, kBlank = 4, kAlt = 8, kZero = 16;

// Tracks which argument comes next. A tuple has arglen set to its size and argidx counting from 0;
// a single value has arglen -1 and argidx -2, so that argidx < arglen holds exactly once. args can
// point at key_value in the same object, so a copy of this struct would still point into the first
// one.
struct PercentState {
  const Value* args;
  long long arglen;
  long long argidx;
  const Value* dict = nullptr;
  Value key_value;  // the value a %(key) picked, which the next conversion consumes
};

// Hands out the next argument by reference. For a single value the index goes from -2 to -1, after
// which a second request throws. A reference to a keyed value lasts until the next %(key)
// overwrites key_value.
const Value& next_arg(PercentState& st) {
  if (st.argidx < st.arglen) {
    long long i = st.argidx++;
    if (st.arglen < 0) return *st.args;
    return st.args->as_list()[static_cast<size_t>(i)];
  }
  throw TypeError("not enough arguments for format string");
}

// _PyUnicode_FormatLong: digits in the base, '0x' kept only for '#', zero-filled to prec.
std::string format_long(const Int& v, bool alt, long long prec, char type) {
  std::string s;
  // Counts the leading characters that are not digits, meaning the sign and the base prefix. It is
  // both the place where zeros go in and what must be left out when the precision is compared with
  // the digit count.
  size_t numnondigits = 0;
  switch (type) {
    case 'o':
      s = int_in_base(v, 8);
      numnondigits = 2;
      break;
    case 'x':
    case 'X':
      s = int_in_base(v, 16);
      numnondigits = 2;
      break;
    default:
      s = int_decimal(v);
      break;
  }
  bool neg = s[0] == '-';
  if (neg) ++numnondigits;
  size_t numdigits = s.size() - numnondigits;
  if (!alt && (type == 'o' || type == 'x' || type == 'X')) {
    s.erase(neg ? 1 : 0, 2);
    numnondigits -= 2;
  }
  // Precision is a minimum number of digits, without sign or prefix. -255 as "%#.4x" starts as
  // "-0xff" with 3 non-digits and 2 digits, so two zeros go in at index 3: "-0x00ff". Without '#',
  // the prefix is already gone and the result is "-00ff".
  if (prec > static_cast<long long>(numdigits)) {
    if (prec > kMaxWidth) throw ResultTooLarge("result too large");
    s.insert(numnondigits, static_cast<size_t>(prec) - numdigits, '0');
  }
  // Upper-casing comes last and covers the whole text, so the prefix changes too: 255 as "%#X"
  // gives "0XFF".
  if (type == 'X') {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// The two overloads let percent_pad treat its text alike in both forms: a char is an ASCII byte
// and is copied, while a char32_t is encoded as UTF-8.
void put_cp(std::string& out, char c) {
  out.push_back(c);
}
void put_cp(std::string& out, char32_t c) {
  utf8::append(out, c);
}

// unicode_format_arg_output after its fast case, over the code points of the text: its bytes
// for an ASCII text, else the decoded text.
template <class CodePoints>
void percent_pad(std::string& out, const CodePoints& cps, long long len, int flags, long long width,
                 bool sign_arg, char ch) {
  // The zero flag counts for numbers alone, so "%05s" pads with spaces. The choice of fill also
  // decides the order further down: sign and prefix go before zeros but after spaces.
  char32_t fill = (sign_arg && (flags & kZero)) ? U'0' : U' ';
  size_t pindex = 0;
  char32_t signchar = 0;
  // From here, signchar holds the sign to write and len no longer counts one found in the text.
  // Clearing sign_arg means there is no sign to write, not that the argument is no number.
  if (sign_arg) {
    char32_t c = static_cast<char32_t>(cps[pindex]);
    if (c == U'-' || c == U'+') {
      signchar = c;
      --len;
      ++pindex;
    } else if (flags & kSign) {
      signchar = U'+';
    } else if (flags & kBlank) {
      signchar = U' ';
    } else {
      sign_arg = false;
    }
  }
  if (width < len) width = len;
  if (sign_arg) {
    if (fill != U' ') utf8::append(out, signchar);
    // The sign takes one column of the width. For -5 as "%05d", len is 1 and width drops from 5 to
    // 4, so three zeros follow the sign: "-0005".
    if (width > len) --width;
  }
  bool alt_prefix = (flags & kAlt) && (ch == 'x' || ch == 'X' || ch == 'o');
  // The text from format_long already starts with its two-character prefix, which has to be
  // written apart from the digits so that zeros can go between. 255 as "%#08x" writes "0x", then
  // has width 6 and len 2, adds four zeros and ends as "0x0000ff".
  if (alt_prefix) {
    if (fill != U' ') {
      put_cp(out, cps[pindex]);
      put_cp(out, cps[pindex + 1]);
      pindex += 2;
    }
    width -= 2;
    if (width < 0) width = 0;
    len -= 2;
  }
  if (width > len && !(flags & kLjust)) {
    append_fill(out, fill, width - len);
    // Marks the padding as spent; otherwise the trailing fill at the end would add it a second
    // time.
    width = len;
  }
  if (fill == U' ') {
    if (sign_arg) utf8::append(out, signchar);
    if (alt_prefix) {
      put_cp(out, cps[pindex]);
      put_cp(out, cps[pindex + 1]);
      pindex += 2;
    }
  }
  for (long long k = 0; k < len; ++k) put_cp(out, cps[pindex + static_cast<size_t>(k)]);
  // Reached with width left over when the text is left-justified. The fill is a space even if the
  // zero flag was given, since zeros after the digits would change the number: 5 as "%-05d" gives
  // "5" and four spaces.
  if (width > len) append_fill(out, U' ', width - len);
}

// unicode_format_arg_output: sign, '0x' prefix, padding, in CPython's order.
void percent_output(std::string& out, const std::string& str, int flags, long long width,
                    long long prec, bool sign_arg, char ch) {
  // Without padding, sign flags or truncation the text goes out as it is; that is the common
  // case, and it needs only the code point count.
  long long len = 0;
  // Counts the bytes that do not continue a UTF-8 sequence, which is the number of code points in
  // valid UTF-8.
  for (char c : str) len += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // Precision cuts text for s, r and a. The numeric conversions have already used theirs in making
  // str, and %c ignores it.
  bool truncates = (ch == 's' || ch == 'r' || ch == 'a') && prec >= 0 && len > prec;
  // The alternate and zero flags need no test: a prefix is already in str, and zero fill has no
  // effect when there is nothing to pad. The sign flags do need one, because they can add a
  // character even when no width is given.
  if ((width == -1 || width <= len) && !truncates && !(flags & (kSign | kBlank))) {
    out += str;
    return;
  }
  // One byte per code point means the text can be indexed as it stands. Otherwise it is decoded
  // first, so that a cut or a copy never lands inside a multi-byte character.
  const bool ascii = len == static_cast<long long>(str.size());
  if (truncates) len = prec;
  if (ascii) {
    percent_pad(out, std::string_view(str), len, flags, width, sign_arg, ch);
  } else {
    percent_pad(out, utf8::decode(str), len, flags, width, sign_arg, ch);
  }
}

// index counts code points from the start of the format, so the caller has to convert its byte
// position. A character outside printable ASCII is shown as '?' with its code in hex.
std::string unsupported_char(char32_t c, size_t index) {
  char buf[96];
  if (c >= 32 && c < 127) {
    std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu",
                  static_cast<char>(c), static_cast<unsigned>(c), index);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "unsupported format character '?' (0x%x) at index %zu",
                static_cast<unsigned>(c), index);
  return buf;
}

}  // namespace

std::string ascii_repr(const Value& v) {
  std::string out;
  for (char32_t c : utf8::decode(v.repr())) {
    char buf[16];
    if (c < 128) {
      out += static_cast<char>(c);
      continue;
    }
    if (c <= 0xff) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c <= 0xffff) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
  }
  return out;
}

std::string int_decimal(const Int& i) {
  return i.to_string(10);  // which refuses Python's digit limit
}

// Formats x in one pass when the format is plain text around a single simple %f. A return of 0
// means the case was declined, not that the result is empty, and buf is then untouched;
// percent_format goes on to its general path, which also raises the errors for bad formats.
size_t percent_fixed(std::string_view format, double x, char* buf, size_t cap) {
  // The format is mostly short and starts with its %: a plain loop beats a call to memchr.
  const size_t n = format.size();
  size_t at = 0;
  while (at < n && format[at] != '%') ++at;
  if (at == n) return 0;
  size_t pos = at + 1;
  const bool ljust = pos < n && format[pos] == '-';
  if (ljust) ++pos;
  // At most two digits of width and of precision; a leading 0 is the zero-fill flag.
  auto two_digits = [&](size_t& value) {
    const size_t from = pos;
    // Reads up to three digits, so that a third one shows the number is too long: "99" is accepted
    // and "100" makes the function decline. This also keeps the value far from overflow.
    while (pos < n && pos - from < 3 && format[pos] >= '0' && format[pos] <= '9') {
      value = value * 10 + static_cast<size_t>(format[pos++] - '0');
    }
    return pos - from < 3;
  };
  size_t width = 0, places = 6;
  if (pos < n && format[pos] == '0') return 0;
  if (!two_digits(width)) return 0;
  if (pos < n && format[pos] == '.') {
    ++pos;
    // A point with no digits after it means precision 0, as in "%.f"; the default of 6 holds only
    // without a point.
    places = 0;
    if (!two_digits(places) || places > 19) return 0;
  }
  if (pos >= n || (format[pos] != 'f' && format[pos] != 'F')) return 0;
  const std::string_view prefix = format.substr(0, at), suffix = format.substr(pos + 1);
  // A second '%' may be another conversion or an escaped percent sign. Both need the full scanner,
  // so the shortcut gives up.
  if (suffix.find('%') != std::string_view::npos) return 0;
  uint64_t digits;
  if (!fixed_digits(x, static_cast<int>(places), digits)) return 0;
  // Each piece straight into its place: the length first, then the digits from the right.
  const detail::FixedText fixed(digits, places);
  const bool negative = std::signbit(x);  // "-0.00" too, as printf writes it
  const size_t len = negative + fixed.size();
  const size_t pad = width > len ? width - len : 0;
  // The whole length is checked before the first byte is written, so the writes below need no
  // checks of their own.
  if (prefix.size() + pad + len + suffix.size() > cap) return 0;
  char* out = buf;
  for (char c : prefix) *out++ = c;
  if (!ljust) out = std::fill_n(out, pad, ' ');
  if (negative) *out++ = '-';
  out = fixed.write(out);
  if (ljust) out = std::fill_n(out, pad, ' ');
  for (char c : suffix) *out++ = c;
  return static_cast<size_t>(out - buf);
}

std::string percent_format(std::string_view format, const Value& args) {
  if (args.is_float()) {
    char buf[128];
    if (const size_t n = percent_fixed(format, args.as_float(), buf, sizeof buf)) {
      return std::string(buf, n);
    }
  }
  // Scanned as bytes: every character the language gives a meaning to is ASCII.
  std::string_view fmt = format;
  // Starts out as a single value that has not been used yet; a tuple replaces both numbers below.
  PercentState st{&args, -1, -2, nullptr, Value()};
  if (args.is_tuple()) {
    st.arglen = static_cast<long long>(args.as_list().size());
    st.argidx = 0;
  }
  // Python treats every object with __getitem__ (but not tuples and texts) as a mapping here.
  if (args.is_dict() || args.is_list() || args.is_bytes()) st.dict = &args;
  std::string out;
  size_t pos = 0, n = fmt.size();
  while (pos < n) {
    if (fmt[pos] != '%') {
      size_t next = std::min(fmt.find('%', pos), n);
      out.append(fmt.substr(pos, next - pos));
      pos = next;
      continue;
    }
    ++pos;
    if (pos < n && fmt[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    int flags = 0;
    long long width = -1, prec = -1;
    if (pos < n && fmt[pos] == '(') {
      if (st.dict == nullptr) throw TypeError("format requires a mapping");
      ++pos;
      size_t keystart = pos;
      int depth = 1;
      // Parentheses nest inside a key: "%(a(b))s" looks up "a(b)". The loop stops one past the
      // closing parenthesis, hence the pos - 1 when the key is cut out.
      while (pos < n && depth > 0) {
        if (fmt[pos] == ')') {
          --depth;
        } else if (fmt[pos] == '(') {
          ++depth;
        }
        ++pos;
      }
      if (depth > 0) value_error("incomplete format key");
      std::string key(fmt.substr(keystart, pos - 1 - keystart));
      // The value found becomes a fresh single argument for this conversion. It serves one
      // request, so a '*' after the key would take it and leave nothing for the conversion itself.
      st.key_value = getitem(*st.dict, Value(std::move(key)));
      st.args = &st.key_value;
      st.arglen = -1;
      st.argidx = -2;
    }
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so the
    // digits that follow are the width.
    for (; pos < n; ++pos) {
      char c = fmt[pos];
      if (c == '-') {
        flags |= kLjust;
      } else if (c == U'+') {
        flags |= kSign;
      } else if (c == U' ') {
        flags |= kBlank;
      } else if (c == U'#') {
        flags |= kAlt;
      } else if (c == U'0') {
        flags |= kZero;
      } else {
        break;
      }
    }
    // A '*' takes its number from the arguments at the moment it is read, so the order is width,
    // then precision, then the value to format.
    auto read_star = [&]() -> long long {
      const Value& v = next_arg(st);
      if (!is_integral(v)) throw TypeError("* wants int");
      auto w = to_int(v).as_int64();
      if (!w || *w > INT32_MAX || *w < -INT32_MAX) {
        throw NumberOverflow("Python int too large to convert to C int");
      }
      return *w;
    };
    auto read_digits = [&](const char* what) -> long long {
      long long v = 0;
      while (pos < n && fmt[pos] >= '0' && fmt[pos] <= '9') {
        v = v * 10 + (fmt[pos] - '0');
        // Checked after each digit, so v never grows much past ten times INT32_MAX and cannot
        // overflow a long long.
        if (v > INT32_MAX) value_error(what);
        ++pos;
      }
      return v;
    };
    if (pos < n && fmt[pos] == '*') {
      width = read_star();
      // A negative width from '*' means left-justified with that magnitude: -5 acts like "%-5". A
      // negative precision is taken as 0 instead.
      if (width < 0) {
        flags |= kLjust;
        width = -width;
      }
      ++pos;
    } else if (pos < n && fmt[pos] >= '0' && fmt[pos] <= '9') {
      width = read_digits("width too big");
    }
    if (pos < n && fmt[pos] == '.') {
      ++pos;
      prec = 0;
      if (pos < n && fmt[pos] == '*') {
        prec = read_star();
        if (prec < 0) prec = 0;
        ++pos;
      } else if (pos < n && fmt[pos] >= '0' && fmt[pos] <= '9') {
        prec = read_digits("precision too big");
      }
    }
    if (pos < n) {
      char c = fmt[pos];
      // One C length modifier is skipped without effect, so "%ld" equals "%d". In "%lld" the
      // second l is read as the conversion and refused.
      if (c == 'h' || c == 'l' || c == 'L') {
        ++pos;
      }
    }
    if (pos >= n) value_error("incomplete format");
    // Checked before the value is formatted, so that no huge text is built first; it also makes
    // the later narrowing of prec to int lossless.
    if (width > kMaxWidth || prec > kMaxWidth) throw ResultTooLarge("result too large");
    // The start of the conversion character is kept because utf8::next moves pos past it, by
    // several bytes if it is not ASCII, and the error message must name where it began.
    size_t conv_byte = pos;
    char32_t conv = utf8::next(fmt, pos);
    // The argument is taken before the conversion character is checked, so a missing argument is
    // reported ahead of an unsupported character.
    const Value& v = next_arg(st);
    std::string text;
    bool sign_arg = false;
    char ch = conv < 128 ? static_cast<char>(conv) : '?';
    switch (conv) {
      case U's':
        text = v.is_text() ? v.as_text() : v.str();
        break;
      case U'r':
        text = v.repr();
        break;
      case U'a':
        text = ascii_repr(v);
        break;
      case U'd':
      case U'i':
      case U'u':
      case U'o':
      case U'x':
      case U'X': {
        bool hex_like = conv == U'o' || conv == U'x' || conv == U'X';
        Int iv;
        if (is_integral(v)) {
          iv = to_int(v);
        } else if (v.is_float() && !hex_like) {
          iv = Int::from_double(v.as_float());
        } else if (v.is_float() || !v.is_number()) {
          throw TypeError(std::string("%") + ch +
                          " format: " + (hex_like ? "an integer" : "a real number") +
                          " is required, not " + v.type_name());
        }
        // i and u are spelled as d, so format_long and its base switch have one decimal case.
        // Precision is used up here as a digit count; percent_output then deals with width and
        // sign.
        text = format_long(iv, flags & kAlt, prec, conv == U'u' ? 'd' : ch == 'i' ? 'd' : ch);
        sign_arg = true;
        break;
      }
      case U'e':
      case U'E':
      case U'f':
      case U'F':
      case U'g':
      case U'G': {
        if (!v.is_number()) throw TypeError("must be real number, not " + v.type_name());
        double x = v.is_float() ? v.as_float() : to_int(v).to_double();
        const int places = prec < 0 ? 6 : static_cast<int>(prec);
        // Fixed notation with at most a width: straight into the result, padded with spaces
        // as percent_output pads a signed number without sign flags or zero fill.
        if ((ch == 'f' || ch == 'F') && !(flags & (kAlt | kSign | kBlank | kZero))) {
          char buf[48];
          if (const size_t len = fixed_chars(x, places, buf); len > 0) {
            const long long pad =
                width > static_cast<long long>(len) ? width - static_cast<long long>(len) : 0;
            if (!(flags & kLjust)) append_fill(out, U' ', pad);
            out.append(buf, len);
            if (flags & kLjust) append_fill(out, U' ', pad);
            // Each width is limited on its own, but many conversions can add up, so the total is
            // held to 2^28 bytes too. The test is repeated here because continue skips the one
            // after percent_output.
            if (out.size() > (size_t{1} << 28)) throw ResultTooLarge("result too large");
            continue;
          }
        }
        text = double_text(x, ch, places, flags & kAlt, false, false);
        sign_arg = true;
        break;
      }
      case U'c': {
        if (v.is_text()) {
          // Measured in code points, so a character of several bytes is accepted and an empty text
          // is not.
          if (utf8::length(v.as_text()) != 1) throw TypeError("%c requires int or char");
          text = v.as_text();
        } else if (is_integral(v)) {
          auto c = to_int(v).as_int64();
          if (!c || *c < 0 || *c > 0x10ffff) {
            throw NumberOverflow("%c arg not in range(0x110000)");
          }
          utf8::append(text, static_cast<char32_t>(*c));
        } else {
          throw TypeError("%c requires int or char");
        }
        break;
      }
      default:
        value_error(unsupported_char(conv, utf8::length(fmt.substr(0, conv_byte))));
    }
    percent_output(out, text, flags, width, prec, sign_arg, ch);
    if (out.size() > (size_t{1} << 28)) throw ResultTooLarge("result too large");
  }
  // An unused single value counts as left over too, since argidx is still -2 and arglen -1: "abc"
  // % 5 throws, while "abc" with an empty tuple passes.
  if (st.argidx < st.arglen && st.dict == nullptr) {
    throw TypeError("not all arguments converted during string formatting");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// format(v, spec)

namespace {

// The parsed form of a format spec. -1 in width or precision means not given, which differs from
// 0: precision 0 cuts a text to nothing. A sign, align or type of 0 likewise means none was set.
struct Spec {
  char32_t fill = U' ';
  char32_t align = 0;
  char32_t sign = 0;
  bool no_neg_0 = false;
  bool alternate = false;
  long long width = -1;
  int grouping = 0;  // 0 none, ',' or '_' (every 3), '4' ('_' every 4 in b/o/x/X)
  long long precision = -1;
  char32_t type = 0;
};

bool is_align(char32_t c) {
  return c == U'<' || c == U'>' || c == U'=' || c == U'^';
}

std::string type_char_text(char32_t c) {
  if (c > 32 && c < 128) return std::string(1, static_cast<char>(c));
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x%x", static_cast<unsigned>(c));
  return buf;
}

// parse_internal_render_format_spec.
Spec parse_spec(std::string_view spec_text, const std::string& type_name, char32_t default_type,
                char32_t default_align) {
  // Decoded first so that the fill can be any code point and still be one element when the
  // alignment is looked for at position 1.
  std::u32string s = utf8::decode(spec_text);
  Spec f;
  f.align = default_align;
  f.type = default_type;
  size_t pos = 0, end = s.size();
  bool fill_given = false, align_given = false;
  // The second character is tested before the first, so an alignment character can itself be the
  // fill: "<>5" fills with '<' and aligns right.
  if (end - pos >= 2 && is_align(s[pos + 1])) {
    f.align = s[pos + 1];
    f.fill = s[pos];
    fill_given = align_given = true;
    pos += 2;
  } else if (end - pos >= 1 && is_align(s[pos])) {
    f.align = s[pos];
    align_given = true;
    ++pos;
  }
  if (pos < end && (s[pos] == U'+' || s[pos] == U'-' || s[pos] == U' ')) f.sign = s[pos++];
  if (pos < end && s[pos] == U'z') {
    f.no_neg_0 = true;
    ++pos;
  }
  if (pos < end && s[pos] == U'#') {
    f.alternate = true;
    ++pos;
  }
  // A 0 before the width sets zero fill unless a fill was named. Types that align right by
  // default, the numbers, then pad between sign and digits unless an alignment was given: 5 with
  // "05" gives "00005", but with "<05" it gives "50000".
  if (!fill_given && pos < end && s[pos] == U'0') {
    f.fill = U'0';
    if (!align_given && default_align == U'>') f.align = U'=';
    ++pos;
  }
  // Returns how many digits it read, so callers can tell a missing number from a written 0. The
  // limit is tested at each step, which keeps v * 10 within a long long.
  auto get_integer = [&](long long& out) {
    size_t start = pos;
    long long v = 0;
    while (pos < end && s[pos] >= U'0' && s[pos] <= U'9') {
      v = v * 10 + (s[pos] - U'0');
      if (v > (1LL << 62) / 10) value_error("Too many decimal digits in format string");
      ++pos;
    }
    out = v;
    return pos - start;
  };
  if (get_integer(f.width) == 0) f.width = -1;
  if (pos < end && s[pos] == U',') {
    f.grouping = ',';
    ++pos;
  }
  if (pos < end && s[pos] == U'_') {
    if (f.grouping != 0) value_error("Cannot specify both ',' and '_'.");
    f.grouping = '_';
    ++pos;
  }
  if (pos < end && s[pos] == U',' && f.grouping == '_') {
    value_error("Cannot specify both ',' and '_'.");
  }
  if (pos < end && s[pos] == U'.') {
    ++pos;
    if (get_integer(f.precision) == 0) value_error("Format specifier missing precision");
  }
  // By now at most one character may be left, the type; more means something was out of order or
  // unknown.
  if (end - pos > 1) {
    value_error("Invalid format specifier '" + std::string(spec_text) + "' for object of type '" +
                type_name + "'");
  }
  if (end - pos == 1) f.type = s[pos++];
  if (f.grouping != 0) {
    switch (f.type) {
      case U'd':
      case U'e':
      case U'f':
      case U'g':
      case U'E':
      case U'G':
      case U'%':
      case U'F':
      case 0:
        break;
      case U'b':
      case U'o':
      case U'x':
      case U'X':
        // Underscores group binary, octal and hex digits by four, marked by '4' for format_number.
        // A comma is not allowed there and falls through to the error.
        if (f.grouping == '_') {
          f.grouping = '4';
          break;
        }
        [[fallthrough]];
      default:
        value_error(std::string("Cannot specify '") + static_cast<char>(f.grouping) + "' with '" +
                    type_char_text(f.type) + "'.");
    }
  }
  if (f.width > kMaxWidth || f.precision > kMaxWidth) {
    throw ResultTooLarge("result too large");
  }
  return f;
}

bool is_float_code(char32_t t) {
  return t == U'e' || t == U'E' || t == U'f' || t == U'F' || t == U'g' || t == U'G' || t == U'%';
}

[[noreturn]] void unknown_code(char32_t type, const std::string& type_name) {
  value_error("Unknown format code '" + type_char_text(type) + "' for object of type '" +
              type_name + "'");
}

// calc_padding + fill for a text of `len` code points.
std::string pad(const std::string& body, long long len, const Spec& f) {
  long long total = f.width >= 0 && f.width > len ? f.width : len;
  long long left = 0;
  if (f.align == U'>') {
    left = total - len;
  } else if (f.align == U'^') {
    // An odd column goes to the right: a text of 3 in a width of 6 gets 1 fill before it and 2
    // after.
    left = (total - len) / 2;
  }
  std::string out;
  append_fill(out, f.fill, left);
  out += body;
  append_fill(out, f.fill, total - len - left);
  return out;
}

// Refuses the options that make sense for numbers alone, then cuts to the precision before padding
// to the width. With both given, "abcdef" under "5.3" becomes "abc" and two spaces.
std::string format_text(const std::string& s, const Spec& f) {
  if (f.sign != 0) {
    value_error(f.sign == U' ' ? "Space not allowed in string format specifier"
                               : "Sign not allowed in string format specifier");
  }
  if (f.no_neg_0) value_error("Negative zero coercion (z) not allowed in string format specifier");
  if (f.alternate) value_error("Alternate form (#) not allowed in string format specifier");
  if (f.align == U'=') value_error("'=' alignment not allowed in string format specifier");
  long long len = static_cast<long long>(utf8::length(s));
  if ((f.width == -1 || f.width <= len) && (f.precision == -1 || f.precision >= len)) return s;
  std::string body = s;
  if (f.precision >= 0 && len >= f.precision) {
    std::u32string cps = utf8::decode(s);
    cps.resize(static_cast<size_t>(f.precision));
    body = utf8::encode(cps);
    len = f.precision;
  }
  return pad(body, len, f);
}

// _PyUnicode_InsertThousandsGrouping: digits grouped from the right, zero-padded on the left
// (through the separators) up to min_width.
std::string group_digits(const std::string& digits, long long min_width, int group_len,
                         const std::string& sep) {
  std::vector<std::string> groups;  // right to left
  long long remaining = static_cast<long long>(digits.size());
  long long sep_len = static_cast<long long>(sep.size());
  if (min_width < 0) min_width = 0;
  bool broken = false;
  // Moves the next l digits from the right end of digits into a group, putting zeros in front when
  // fewer than l remain.
  auto take = [&](long long l) {
    long long n_zeros = std::max<long long>(0, l - remaining);
    long long n_chars = std::max<long long>(0, std::min(remaining, l));
    std::string g(static_cast<size_t>(n_zeros), '0');
    g += digits.substr(static_cast<size_t>(remaining - n_chars), static_cast<size_t>(n_chars));
    groups.push_back(std::move(g));
    remaining -= n_chars;
  };
  if (group_len > 0) {
    while (true) {
      // l is at least 1, so a separator is always followed by a digit on its left. "1234" with
      // min_width 8 and a comma gives the groups "234", "001" and "0": "0,001,234", nine wide,
      // because stopping at eight would leave a leading comma.
      long long l =
          std::min<long long>(group_len, std::max<long long>(std::max(remaining, min_width), 1));
      take(l);
      min_width -= l;
      if (remaining <= 0 && min_width <= 0) {
        broken = true;
        break;
      }
      min_width -= sep_len;
    }
  }
  // Reached when there is no grouping: all digits form one group with its zeros, so "42" with
  // min_width 5 gives "00042".
  if (!broken) take(std::max<long long>(std::max(remaining, min_width), 1));
  std::string out;
  for (size_t i = groups.size(); i-- > 0;) {
    out += groups[i];
    if (i > 0) out += sep;
  }
  return out;
}

// calc_number_widths + fill_number. `number` is the text of the magnitude: digits, then the
// remainder (decimal point, fraction, exponent, '%', or a whole non-numeric text like "inf").
std::string format_number(bool negative, const std::string& prefix, const std::string& number,
                          size_t n_digits, const Spec& f, bool upper) {
  std::string digits = number.substr(0, n_digits);
  std::string rest = number.substr(n_digits);
  // Counted in code points because rest can hold a non-ASCII character, as when format_int passes
  // the text of a 'c' format.
  long long rest_len = static_cast<long long>(utf8::length(rest));
  char sign_char = 0;
  if (f.sign == U'+') {
    sign_char = negative ? '-' : '+';
  } else if (f.sign == U' ') {
    sign_char = negative ? '-' : ' ';
  } else if (negative) {
    sign_char = '-';
  }
  std::string sign(sign_char != 0 ? 1 : 0, sign_char);
  long long non_digit = static_cast<long long>(sign.size() + prefix.size()) + rest_len;
  // Zero fill after the sign is done by group_digits, so that separators run through the zeros.
  // The digits get the width left by everything else: 3.5 as "+08.1f" has 3 other characters, so 5
  // digits: "+00003.5". A negative result is treated as 0 there.
  long long min_width = (f.fill == U'0' && f.align == U'=') ? f.width - non_digit : 0;
  int group_len = 0;
  std::string sep;
  if (f.grouping == ',' || f.grouping == '_') {
    group_len = 3;
    sep = std::string(1, static_cast<char>(f.grouping));
  } else if (f.grouping == '4') {
    group_len = 4;
    sep = "_";
  }
  // Without this test, group_digits would make at least one zero, and "inf" or a 'c' character
  // would gain a digit. Such texts get their padding from the fill counts below.
  std::string grouped =
      n_digits == 0 ? std::string() : group_digits(digits, min_width, group_len, sep);
  long long grouped_len = static_cast<long long>(grouped.size());
  long long padding = f.width - (non_digit + grouped_len);
  long long lpad = 0, spad = 0, rpad = 0;
  // Nothing is left to pad when the zeros already filled the width or no width was given, since -1
  // makes the difference negative.
  if (padding > 0) {
    switch (f.align) {
      case U'<':
        rpad = padding;
        break;
      case U'^':
        lpad = padding / 2;
        rpad = padding - lpad;
        break;
      case U'=':
        spad = padding;
        break;
      default:
        lpad = padding;
        break;
    }
  }
  std::string p = prefix;
  if (upper) {
    // ASCII only: a Turkish locale's toupper would turn "i" into a dotted capital.
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (char& c : p) c = up(c);
    for (char& c : grouped) c = up(c);
  }
  std::string out;
  append_fill(out, f.fill, lpad);
  out += sign;
  out += p;
  append_fill(out, f.fill, spad);
  out += grouped;
  out += rest;
  append_fill(out, f.fill, rpad);
  return out;
}

std::string format_float(double val, Spec f) {
  char32_t type = f.type;
  bool add_pct = false;
  bool add_dot_0 = false;
  int default_precision = 6;
  // With no type, the value prints as its repr. If a precision is given, the type turns into 'g'
  // further down, with add_dot_0 keeping the result recognisable as a float.
  if (type == 0) {
    add_dot_0 = true;
    type = U'r';
    default_precision = 0;
  }
  if (type == U'n') type = U'g';
  if (type == U'%') {
    type = U'f';
    val *= 100;
    add_pct = true;
  }
  long long precision = f.precision;
  if (precision < 0) {
    precision = default_precision;
  } else if (type == U'r') {
    type = U'g';
  }
  std::string buf = double_text(val, static_cast<char>(type), static_cast<int>(precision),
                                f.alternate, f.no_neg_0, add_dot_0 && type == U'g');
  if (add_pct) buf += '%';
  // The sign is taken off and passed apart, because format_number may replace it or put fill after
  // it. It is read from the text, not from val, so that a sign removed by 'z' stays removed.
  bool negative = !buf.empty() && buf[0] == '-';
  if (negative) buf.erase(0, 1);
  // Counts the digits before the point or exponent, the part that may be grouped and zero-filled:
  // in "1234.5" it is 4, and ".5" goes through unchanged.
  size_t n_digits = 0;
  if (!std::isnan(val) && !std::isinf(val)) {
    while (n_digits < buf.size() && buf[n_digits] >= '0' && buf[n_digits] <= '9') ++n_digits;
  }
  return format_number(negative, "", buf, n_digits, f, false);
}

std::string format_int(const Int& v, const Spec& f) {
  if (f.precision != -1) value_error("Precision not allowed in integer format specifier");
  if (f.no_neg_0) {
    value_error("Negative zero coercion (z) not allowed in integer format specifier");
  }
  if (f.type == U'c') {
    if (f.sign != 0) value_error("Sign not allowed with integer format specifier 'c'");
    if (f.alternate) {
      value_error("Alternate form (#) not allowed with integer format specifier 'c'");
    }
    auto c = v.as_int64();
    if (!c) throw NumberOverflow("Python int too large to convert to C long");
    if (*c < 0 || *c > 0x10ffff) {
      throw NumberOverflow("%c arg not in range(0x110000)");
    }
    // With n_digits 0 the character is passed as non-digit text, so neither grouping nor number
    // zeros touch it, but width and alignment still apply.
    return format_number(false, "", char_text(static_cast<char32_t>(*c)), 0, f, false);
  }
  int base = 10;
  std::string prefix;
  switch (f.type) {
    case U'b':
      base = 2;
      prefix = "0b";
      break;
    case U'o':
      base = 8;
      prefix = "0o";
      break;
    case U'x':
    case U'X':
      base = 16;
      prefix = "0x";
      break;
    default:
      break;
  }
  // Digits of the magnitude; the sign is passed to format_number on its own so that prefix and
  // fill can go between them.
  std::string digits = base == 10 ? int_decimal(v.abs()) : v.abs().to_string(base);
  return format_number(v.sign() < 0, f.alternate ? prefix : "", digits, digits.size(), f,
                       f.type == U'X');
}

}  // namespace

std::string format_value(const Value& v, std::string_view spec) {
  if (spec.empty()) {
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return int_decimal(v.as_int());
    return v.str();
  }
  if (v.is_text()) {
    // Type and alignment defaults go into the parser because they matter there: the type decides
    // whether grouping is allowed, and the alignment decides what a leading 0 means.
    Spec f = parse_spec(spec, "str", U's', U'<');
    if (f.type != U's') unknown_code(f.type, "str");
    return format_text(v.as_text(), f);
  }
  if (is_integral(v)) {
    Spec f = parse_spec(spec, v.type_name(), U'd', U'>');
    switch (f.type) {
      case U'b':
      case U'c':
      case U'd':
      case U'o':
      case U'x':
      case U'X':
      case U'n':
        return format_int(to_int(v), f);
      // A float code on an integer converts the value first, so 3 with ".2f" gives "3.00". Other
      // codes are refused under the value's own type name.
      default:
        if (!is_float_code(f.type)) unknown_code(f.type, v.type_name());
        return format_float(to_int(v).to_double(), f);
    }
  }
  if (v.is_float()) {
    // The default type is 0 rather than 'g', so format_float can tell a missing type from a
    // written one: 5.0 with ".3" gives "5.0", with ".3g" it gives "5".
    Spec f = parse_spec(spec, "float", 0, U'>');
    if (f.type != 0 && f.type != U'n' && !is_float_code(f.type)) unknown_code(f.type, "float");
    return format_float(v.as_float(), f);
  }
  throw TypeError("unsupported format string passed to " + v.type_name() + ".__format__");
}

}  // namespace value::ops
