#include "zelq_quelmor/parser/parser.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>

#include "value/json.hpp"
#include "value/literal.hpp"
#include "value/text.hpp"
#include "zelq_quelmor/parser/detail/scan.hpp"
#include "zelq_quelmor/parser/image_fetcher.hpp"

namespace zelq_quelmor {

using value::Value;
namespace text = value::text;

namespace {

constexpr std::string_view kFence = "```";

value::TextView need_text(const Value& v, const char* operation, const char* parameter) {
  if (!v.is_text()) {
    throw value::TypeError(std::string(operation) + ": " + parameter + " must be a text, not " +
                           v.type_name());
  }
  return v.as_text();
}

bool is_text_equal(const Value& v, std::string_view s) {
  return v.is_text() && v.as_text() == s;
}

// A type left null while a format is given names no fence language and no answer kind.
void check_kind(const Value& output_type, const Value& output_format, const char* operation) {
  bool format_given = !output_format.is_null() && !is_text_equal(output_format, "");
  if (output_type.is_null() && format_given) {
    throw value::InvalidValue(std::string(operation) +
                              ": an output_format was given without an output_type");
  }
}

bool ends_with_line_feed(const std::string& s) {
  return !s.empty() && s.back() == '\n';
}

std::string fence(std::string_view tag, const std::string& body) {
  std::string out;
  out.reserve(body.size() + tag.size() + 8);
  out.append(kFence).append(tag).append("\n").append(body);
  out.append(ends_with_line_feed(body) ? "" : "\n").append(kFence);
  return out;
}

// Whether v holds an infinity. Throws for what literal syntax cannot write (NaN, host objects)
// and past value::kMaxDepth levels, before repr() is asked for anything.
bool holds_infinity(const Value& v, int depth) {
  if (depth > value::kMaxDepth) throw value::DepthError("value nested too deeply to render");
  // Every member is looked at, so that a NaN after an infinity still throws.
  auto any_of = [&](const auto& xs) {
    bool found = false;
    for (const Value& x : xs) found = holds_infinity(x, depth + 1) || found;
    return found;
  };
  switch (v.kind()) {
    case Value::Kind::Float:
      if (std::isnan(v.as_float())) throw value::InvalidValue("NaN has no literal syntax");
      return std::isinf(v.as_float());
    case Value::Kind::List:
    case Value::Kind::Tuple:
      return any_of(v.as_list());
    case Value::Kind::Set:
      return any_of(v.as_set());
    case Value::Kind::Dict: {
      bool found = false;
      for (const auto& [k, x] : v.as_dict()) {
        found = holds_infinity(k, depth + 1) || found;
        found = holds_infinity(x, depth + 1) || found;
      }
      return found;
    }
    case Value::Kind::Object:
      throw value::TypeError("a " + v.type_name() + " object has no literal syntax");
    default:
      return false;
  }
}

// Literal syntax that value::literal_eval reads back to an equal value: the repr, except that
// infinities are written as the overflowing literals Python reads them from ("inf" is a name to
// the reader). Outside the quotes of a text or bytes repr, "inf" is only ever a float's.
std::string literal_text(const Value& v) {
  const bool infinite = holds_infinity(v, 0);
  std::string repr = v.repr();
  if (!infinite) return repr;
  std::string out;
  out.reserve(repr.size() + 8);
  for (size_t i = 0; i < repr.size();) {
    const char c = repr[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (repr[j] != c) j += repr[j] == '\\' ? 2 : 1;
      out.append(repr, i, j + 1 - i);
      i = j + 1;
    } else if (repr.compare(i, 3, "inf") == 0) {
      out += "1e999";
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The body of a triple-quoted literal that reads back as exactly `s`, and that the fence
// search and strip_explanation cannot cut: backslashes, carriage returns (the reader would
// turn them into line feeds) and NUL (it would reject the source) are escaped, and so is every
// third quote or backtick in a row and a quote at the very end.
std::string triple_quoted_body(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  int quotes = 0;
  int ticks = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int q = 0;
    int t = 0;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\x00";
        break;
      case '"':
        if (quotes == 2 || i + 1 == s.size()) {
          out += "\\\"";
        } else {
          out += c;
          q = quotes + 1;
        }
        break;
      case '`':
        if (ticks == 2) {
          out += "\\x60";
        } else {
          out += c;
          t = ticks + 1;
        }
        break;
      default:
        out += c;
    }
    quotes = q;
    ticks = t;
  }
  return out;
}

// JSON (indent 2, non-ASCII escaped) turned into literal syntax: True/False/None, the
// infinities as overflowing literals, characters beyond the basic plane as one \U escape
// (a \u pair would read back as two surrogates), and every third backtick in a row of a text
// escaped so that no "```" can close the fence early.
std::string python_json(const Value& v) {
  std::string json = value::json::dump(v, value::json::Style::Indent2);
  std::string out;
  out.reserve(json.size());
  auto hex4 = [&](size_t at) {
    return static_cast<unsigned long>(
        value::Int::parse(std::string_view(json).substr(at, 4), 16).to_int64());
  };
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (c == '"') {
      out += c;
      ++i;
      int ticks = 0;
      while (i < json.size() && json[i] != '"') {
        if (json[i] == '\\') {
          bool pair = json.compare(i, 2, "\\u") == 0 && i + 12 <= json.size() &&
                      json.compare(i + 6, 2, "\\u") == 0;
          unsigned long hi = pair ? hex4(i + 2) : 0;
          unsigned long lo = pair ? hex4(i + 8) : 0;
          if (pair && hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
            char buf[16];
            unsigned long cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
            std::snprintf(buf, sizeof buf, "\\U%08lx", cp);
            out += buf;
            i += 12;
          } else {
            size_t n = json[i + 1] == 'u' ? 6 : 2;
            out.append(json, i, n);
            i += n;
          }
          ticks = 0;
          continue;
        }
        if (json[i] == '`' && ticks == 2) {
          out += "\\u0060";
          ticks = 0;
        } else {
          ticks = json[i] == '`' ? ticks + 1 : 0;
          out += json[i];
        }
        ++i;
      }
      if (i < json.size()) out += json[i++];
      continue;
    }
    auto word = [&](std::string_view w, std::string_view with) {
      if (json.compare(i, w.size(), w) != 0) return false;
      out += with;
      i += w.size();
      return true;
    };
    if (word("true", "True") || word("false", "False") || word("null", "None") ||
        word("-Infinity", "-1e999") || word("Infinity", "1e999")) {
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// ---- Answer kinds --------------------------------------------------------------------------
//
// One row per kind: the type and format a caller names it by, the fence its reader takes the
// body from, what parse_format infers it from, its reader and its writer. parse_output,
// extract_python_encode and build_output dispatch through kind_of(), parse_format through
// infer(); a new kind is a new row.

// As a type or a format: any. As a fence: the one the type names.
constexpr std::string_view kAny = "*";
// As a fence: none; the reader takes the whole answer.
constexpr std::nullopt_t kWhole = std::nullopt;

Value read_itself(const Value& text) {
  return text;
}

Value read_nothing(const Value&) {
  return Value();
}

Value read_literal(const Value& text) {
  return value::literal_eval(need_text(text, "extract_python_encode", "output_text"));
}

Value read_list(const Value& text) {
  return Parser::extract_list(text);
}

Value read_image(const Value& answer) {
  const std::string_view s = need_text(answer, "parse_output", "output_text");
  auto link = scan::image_link(s);
  if (!link) throw value::InvalidValue("parse_output: the answer holds no \"![Image](...)\" link");
  FetchResponse response = image_fetcher()->get(std::string(link->of(s)));
  if (response.status < 300) return Value::bytes(std::move(response.body));
  return answer;
}

Value write_itself(const Value& v, const Value&) {
  return v;
}

Value write_untagged(const Value& v, const Value&) {
  return Value(fence("", need_text(v, "build_output", "output_value")));
}

// The type names the fence: a null one names none, and what it should write is not defined.
Value write_typed(const Value& v, const Value& type) {
  if (type.is_null()) {
    throw value::InvalidValue(
        "build_output: the output_format \"str\" was given without an output_type to name the "
        "fence");
  }
  const std::string_view tag = need_text(type, "build_output", "output_type");
  return Value(fence(tag, need_text(v, "build_output", "output_value")));
}

Value write_quoted(const Value& v, const Value&) {
  const std::string literal = v.is_text() ? std::string(v.as_text()) : literal_text(v);
  return Value("```python\n\"\"\"" + triple_quoted_body(literal) + "\"\"\"\n```");
}

Value write_json(const Value& v, const Value&) {
  return Value("```python\n" + python_json(v) + "\n```");
}

struct KindRow {
  std::string_view type;
  std::string_view format;
  std::optional<std::string_view> fence;
  // parse_format infers the kind from an answer in its fence whose first body line (stripped)
  // starts with this, or from an unfenced answer whose first line does; null: never inferred.
  const char* sign;
  Value (*read)(const Value& text);  // the fence body (null when empty), or the whole answer
  Value (*write)(const Value& v, const Value& type);
};

// Tried in order, for dispatch and inference alike: the first row that matches wins, so a
// type's own formats come before its kAny row, and the kAny types come last.
// clang-format off
constexpr KindRow kKinds[] = {
    // type           format  fence     sign        reader        writer
    {"image",         "url",  kWhole,   "![Image]", read_image,   write_json},
    {"image",         "str",  kWhole,   nullptr,    read_itself,  write_typed},
    {"image",         kAny,   kWhole,   nullptr,    read_itself,  write_json},
    {"text",          "str",  kWhole,   "",         read_itself,  write_itself},
    {"text",          kAny,   "text",   nullptr,    read_nothing, write_json},
    {"code",          "str",  "",       "",         read_itself,  write_untagged},
    {"code",          kAny,   "",       nullptr,    read_itself,  write_json},
    {"python_encode", "str",  "python", "\"",       read_literal, write_quoted},
    {"python_encode", "list", "python", "[",        read_list,    write_json},
    {"python_encode", "dict", "python", "{",        read_literal, write_json},
    {"python_encode", kAny,   "python", nullptr,    read_literal, write_json},
    {kAny,            "str",  kAny,     "",         read_itself,  write_typed},
    {kAny,            kAny,   kAny,     nullptr,    read_itself,  write_json},
};
// clang-format on

bool matches(std::string_view pattern, const Value& v) {
  return pattern == kAny || is_text_equal(v, pattern);
}

const KindRow& kind_of(const Value& type, const Value& format) {
  for (const KindRow& row : kKinds) {
    if (matches(row.type, type) && matches(row.format, format)) return row;
  }
  return std::end(kKinds)[-1];  // not reached: the last row matches every kind
}

// The kind of an answer in `fence` (none: unfenced) whose first body line, or first line when
// unfenced, is `opening`.
AnswerKind infer(std::optional<std::string_view> fence, std::string_view opening) {
  for (const KindRow& row : kKinds) {
    if (row.sign == nullptr || !opening.starts_with(row.sign)) continue;
    if (row.fence.has_value() != fence.has_value()) continue;
    if (fence && *row.fence != kAny && *row.fence != *fence) continue;
    // Only fenced rows are of any type: their fence names it.
    return {std::string(row.type == kAny ? *fence : row.type), std::string(row.format)};
  }
  return {"text", "str"};  // not reached: the unfenced and the any-fence rows match every answer
}

}  // namespace

Value Parser::extract_output(const Value& title, const Value& full_text) {
  const std::string_view whole = need_text(full_text, "extract_output", "full_text");
  const std::string wanted = text::lower(need_text(title, "extract_output", "title"));
  auto body = scan::section_body(whole, wanted);
  return body ? Value(*body) : Value();
}

Value Parser::strip_explanation(const Value& output_text) {
  const std::string_view s = need_text(output_text, "strip_explanation", "output_text");
  if (!s.starts_with(kFence)) return output_text;
  auto end = scan::fenced_block_end(s);
  if (!end) return Value();
  if (*end == s.size()) return output_text;
  return Value(std::string_view(s).substr(0, *end));
}

// Only the first two lines and the existence of a later line that strips to a fence count, so
// the lines are not all cut and stripped: only those holding "```" are looked at, each once.
AnswerKind Parser::parse_format(const Value& value) {
  if (value.is_empty()) return {"text", "str"};
  const std::string_view s = need_text(value, "parse_format", "value");
  auto line_at = [&](size_t from) {
    size_t eol = s.find('\n', from);
    return s.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
  };
  const std::string_view first = text::strip(line_at(0));
  const size_t second_start = s.find('\n');
  bool closed = false;
  if (first.starts_with(kFence) && second_start != std::string_view::npos) {
    size_t at = scan::find(s, kFence, second_start + 1);
    while (at != std::string_view::npos && !closed) {
      size_t begin = scan::rfind(s, '\n', at) + 1;
      std::string_view line = line_at(begin);
      closed = text::strip(line) == kFence;
      at = scan::find(s, kFence, begin + line.size());
    }
  }
  if (closed) return infer(first.substr(kFence.size()), text::strip(line_at(second_start + 1)));
  return infer(kWhole, first);
}

std::string Parser::parse_detailed_type(const Value& obj) {
  struct Namer {
    static std::string name(const Value& v, int depth) {
      if (depth > value::kMaxDepth) {
        throw value::DepthError("parse_detailed_type: value nested too deeply");
      }
      switch (v.kind()) {
        case Value::Kind::List:
          if (v.as_list().empty()) return "List[?]";
          return "List[" + name(v.as_list().front(), depth + 1) + "]";
        case Value::Kind::Dict: {
          if (v.as_dict().empty()) return "Dict[?, ?]";
          const auto& [k, x] = *v.as_dict().begin();
          return "Dict[" + name(k, depth + 1) + ", " + name(x, depth + 1) + "]";
        }
        case Value::Kind::Tuple: {
          if (v.as_list().empty()) return "Tuple[?]";
          std::string out = "Tuple[";
          for (size_t i = 0; i < v.as_list().size(); ++i) {
            if (i) out += ", ";
            out += name(v.as_list()[i], depth + 1);
          }
          return out + "]";
        }
        case Value::Kind::Set:
          if (v.as_set().empty()) return "Set[?]";
          return "Set[" + name(*v.as_set().begin(), depth + 1) + "]";
        case Value::Kind::Object:
          return v.as_object()->type_name();
        default:
          return v.type_name();
      }
    }
  };
  return Namer::name(obj, 0);
}

Value Parser::extract_code(const Value& code_type, const Value& output_text) {
  const std::string_view type = need_text(code_type, "extract_code", "code_type");
  const std::string_view s = need_text(output_text, "extract_code", "output_text");
  auto body = scan::code_body(s, type);
  if (!body) return Value();
  return Value(body->of(s));
}

Value Parser::extract_python_encode(const Value& output_format, const Value& output_text) {
  return kind_of(Value("python_encode"), output_format).read(output_text);
}

// Where an "=" precedes the last "[" before the last "]", the pattern's capture starts at that
// "[": for `x = [[1], [2]]` that is "[2]]", which does not read, and a "[" inside a text member
// can make it read a fragment. So the outer brackets (what follows the assignment) are read
// first; the pattern's capture is the second try, and its error is the one that reaches the
// caller. Without such an "=" both are the same text.
Value Parser::extract_list(const Value& output_text) {
  const std::string_view s = need_text(output_text, "extract_list", "output_text");
  auto capture = scan::list_capture(s);
  if (!capture) {
    value::List lines;
    for (std::string_view line : text::cut(s, "\n")) lines.emplace_back(line);
    return Value(std::move(lines));
  }
  auto outer = scan::outer_brackets(s);
  if (outer && outer->begin != capture->begin) {
    try {
      return value::literal_eval(outer->of(s));
    } catch (const value::Error&) {
    }
  }
  return value::literal_eval(capture->of(s));
}

Value Parser::build_output(const Value& output_value, const Value& output_type,
                           const Value& output_format) {
  if (output_value.is_bytes()) return output_value;
  return kind_of(output_type, output_format).write(output_value, output_type);
}

Value Parser::parse_output(const Value& output_text, const Value& output_type,
                           const Value& output_format) {
  if (output_text.is_empty()) return output_text;
  Value type = output_type;
  Value format = output_format;
  if (type.is_empty() && format.is_empty()) {
    AnswerKind kind = parse_format(output_text);
    type = Value(kind.output_type);
    format = Value(kind.output_format);
  }
  check_kind(type, format, "parse_output");
  const KindRow& row = kind_of(type, format);
  if (!row.fence) return row.read(output_text);
  const std::string_view tag =
      *row.fence == kAny ? need_text(type, "parse_output", "output_type") : *row.fence;
  Value body = extract_code(Value(tag), output_text);
  if (body.is_empty()) return Value();
  return row.read(body);
}

std::string Parser::parse_code(const Value& code, const Value&, const Value&, const Value&) {
  return "```python\n" + need_text(code, "parse_code", "code") + "\n```";
}

}  // namespace zelq_quelmor
