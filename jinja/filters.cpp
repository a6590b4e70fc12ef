// The built-in filters, with the arguments, defaults, results and errors of Jinja2 3.1's
// filters under an environment with autoescape off.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "jinja/detail/library.hpp"
#include "value/codec.hpp"
#include "value/json.hpp"
#include "value/number.hpp"
#include "value/ops.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja {

namespace {

const Value kNone;

const Value& or_none(const Value* v) {
  return v ? *v : kNone;
}
bool flag(const Value* v, bool fallback = false) {
  return v ? truthy(*v) : fallback;
}
std::string str(const Value& v) {
  return to_text(v);
}
// str(v) appended to out, without a copy when v is already a text.
void append_str(std::string& out, const Value& v) {
  if (v.is_text()) {
    out += v.as_text();
  } else {
    out += to_text(v);
  }
}

// Python's int(x) for the values a filter gets (int, bool, float; texts are parsed apart).
long long index_arg(const Value& v, const char* what = "integer") {
  check_defined(v);
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (!v.is_int()) {
    throw value::TypeError("'" + v.type_name() + "' object cannot be interpreted as an " + what);
  }
  auto i = v.as_int().as_int64();
  if (!i) {
    throw value::ArithmeticError("OverflowError", "Python int too large to convert to C ssize_t");
  }
  return *i;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Python's float(v); ValueError / TypeError as Python raises them.
double to_float(const Value& v) {
  check_defined(v);
  if (v.is_float()) return v.as_float();
  if (v.is_int() || v.is_bool()) return v.to_double();
  if (v.is_text()) return value::float_from_text(v.as_text());
  throw value::TypeError("float() argument must be a string or a real number, not '" +
                         v.type_name() + "'");
}

// --- attribute paths ("a.b.0") -----------------------------------------------------------

std::vector<Value> attribute_parts(const Value& attribute) {
  std::vector<Value> parts;
  if (attribute.is_null()) return parts;
  if (!attribute.is_text()) return {attribute};
  for (const Value& piece : lib::split(attribute.as_text(), Value("."), -1, false)) {
    const std::string_view p = piece.as_text();
    bool digits =
        !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    parts.push_back(digits ? Value(Int::parse(p)) : piece);
  }
  return parts;
}

Value lower_if_text(const Value& v) {
  return v.is_text() ? Value(value::text::lower(v.as_text())) : v;
}

struct AttrGetter {
  std::vector<Value> parts;
  bool ignore_case = false;
  const Value* fallback = nullptr;  // `default` of map/groupby, used in place of Undefined

  Value operator()(Runtime& rt, Value item) const {
    for (const Value& part : parts) {
      item = rt.getitem(item, part);
      if (fallback != nullptr && !fallback->is_null() && is_undefined(item)) item = *fallback;
    }
    return ignore_case ? lower_if_text(item) : item;
  }
};

// sorted(): stable, by Python's <; reverse keeps equal items in their order.
void sort_by_keys(List& items, std::vector<Value>& keys, bool reverse) {
  // Comparing an Undefined raises its UndefinedError, as Jinja2's Undefined.__lt__ does.
  if (keys.size() > 1) {
    for (const Value& k : keys) check_defined(k);
  }
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Texts, alone or as one-item key lists (sort's keys), compare as their bytes: UTF-8 byte
  // order is code point order, and this skips the general comparison.
  // The views point into keys, which stay in place while order is sorted.
  auto text_key = [](const Value& k) -> const Value* {
    if (k.is_text()) return &k;
    if (k.is_list() && k.as_list().size() == 1 && k.as_list()[0].is_text()) {
      return &k.as_list()[0];
    }
    return nullptr;
  };
  std::vector<std::string_view> texts(keys.size());
  bool all_text = true;
  for (size_t i = 0; i < keys.size() && all_text; ++i) {
    const Value* t = text_key(keys[i]);
    all_text = t != nullptr;
    if (all_text) texts[i] = t->as_text();
  }
  if (all_text) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return reverse ? texts[b] < texts[a] : texts[a] < texts[b];
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return reverse ? value::ops::lt(keys[b], keys[a]) : value::ops::lt(keys[a], keys[b]);
    });
  }
  List sorted;
  std::vector<Value> sorted_keys;
  sorted.reserve(items.size());
  sorted_keys.reserve(items.size());
  for (size_t i : order) {
    sorted.push_back(std::move(items[i]));
    sorted_keys.push_back(std::move(keys[i]));
  }
  items.swap(sorted);
  keys.swap(sorted_keys);
}

// --- groupby's result item: a (grouper, list) tuple with named fields ----------------------

class GroupTuple : public Object {
 public:
  GroupTuple(Value grouper, List list) : grouper_(std::move(grouper)), list_(std::move(list)) {}
  std::string type_name() const override { return "_GroupTuple"; }
  std::string repr() const override { return as_tuple().repr(); }
  std::string str() const override { return as_tuple().str(); }
  bool equals(const value::Object& other) const override {
    auto* o = dynamic_cast<const GroupTuple*>(&other);
    return o != nullptr && o->as_tuple() == as_tuple();
  }
  bool hashable() const override { return false; }
  std::optional<Value> getattr(std::string_view name) const override {
    if (name == "grouper") return grouper_;
    if (name == "list") return Value(list_);
    return std::nullopt;
  }
  std::optional<Value> getitem(const Value& key) const override {
    try {
      return value::ops::getitem(as_tuple(), key);
    } catch (const value::IndexError&) {
    } catch (const value::TypeError&) {
    }
    return std::nullopt;
  }
  std::optional<List> iterate() const override { return List{grouper_, Value(list_)}; }
  std::optional<size_t> length() const override { return 2; }

 private:
  Value as_tuple() const { return Value::tuple({grouper_, Value(list_)}); }
  Value grouper_;
  List list_;
};

// --- pprint ----------------------------------------------------------------------------

// repr with dict keys sorted, as pprint's safe repr prints nested containers.
std::string sorted_repr(const Value& v, int depth);

List sorted_for_pprint(List items) {
  // pprint sorts with a fallback for unorderable mixtures: by type name, then as they came.
  std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) {
    try {
      return value::ops::lt(a, b);
    } catch (const value::TypeError&) {
      return a.type_name() < b.type_name();
    }
  });
  return items;
}

List dict_items_sorted(const Dict& d) {
  List keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  keys = sorted_for_pprint(std::move(keys));
  List out;
  for (const Value& k : keys) out.push_back(Value::tuple({k, *d.find(k)}));
  return out;
}

std::string sorted_repr(const Value& v, int depth) {
  if (depth > value::kMaxDepth) throw value::DepthError("maximum recursion depth exceeded");
  if (v.is_dict()) {
    std::string out = "{";
    bool first = true;
    for (const Value& kv : dict_items_sorted(v.as_dict())) {
      if (!first) out += ", ";
      first = false;
      out +=
          sorted_repr(kv.as_list()[0], depth + 1) + ": " + sorted_repr(kv.as_list()[1], depth + 1);
    }
    return out + "}";
  }
  if (v.is_list() || v.is_tuple()) {
    const List& items = v.as_list();
    std::string out = v.is_list() ? "[" : "(";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += sorted_repr(items[i], depth + 1);
    }
    if (v.is_tuple() && items.size() == 1) out += ",";
    return out + (v.is_list() ? "]" : ")");
  }
  if (v.is_set() && !v.as_set().empty()) {
    std::string out = "{";
    bool first = true;
    for (const Value& x : sorted_for_pprint(v.as_set().items())) {
      if (!first) out += ", ";
      first = false;
      out += sorted_repr(x, depth + 1);
    }
    return out + "}";
  }
  return v.repr();
}

class PrettyPrinter {
 public:
  std::string out;
  static constexpr long long kWidth = 80;

  void format(const Value& v, long long indent, long long allowance, int level) {
    if (level > value::kMaxDepth) throw value::DepthError("maximum recursion depth exceeded");
    std::string rep = sorted_repr(v, 0);
    long long max_width = kWidth - indent - allowance;
    if (static_cast<long long>(value::utf8::length(rep)) > max_width) {
      if (v.is_dict() && !v.as_dict().empty()) {
        out += "{";
        format_dict_items(dict_items_sorted(v.as_dict()), indent, allowance + 1, level + 1);
        out += "}";
        return;
      }
      if ((v.is_list() || v.is_tuple()) && !v.as_list().empty()) {
        std::string end = v.is_list() ? "]" : v.as_list().size() == 1 ? ",)" : ")";
        out += v.is_list() ? "[" : "(";
        format_items(v.as_list(), indent, allowance + static_cast<long long>(end.size()),
                     level + 1);
        out += end;
        return;
      }
      if (v.is_set() && !v.as_set().empty()) {
        out += "{";
        format_items(sorted_for_pprint(v.as_set().items()), indent, allowance + 1, level + 1);
        out += "}";
        return;
      }
      if (v.is_text() && !v.as_text().empty()) {
        format_text(v.as_text(), indent, allowance, level + 1);
        return;
      }
    }
    out += rep;
  }

 private:
  static long long width_of(const std::string& s) {
    return static_cast<long long>(value::utf8::length(s));
  }

  void format_dict_items(const List& items, long long indent, long long allowance, int level) {
    indent += 1;
    std::string delim = ",\n" + std::string(static_cast<size_t>(indent), ' ');
    for (size_t i = 0; i < items.size(); ++i) {
      bool last = i + 1 == items.size();
      std::string rep = sorted_repr(items[i].as_list()[0], 0);
      out += rep + ": ";
      format(items[i].as_list()[1], indent + width_of(rep) + 2, last ? allowance : 1, level);
      if (!last) out += delim;
    }
  }

  void format_items(const List& items, long long indent, long long allowance, int level) {
    indent += 1;
    std::string delim = ",\n" + std::string(static_cast<size_t>(indent), ' ');
    for (size_t i = 0; i < items.size(); ++i) {
      bool last = i + 1 == items.size();
      if (i) out += delim;
      format(items[i], indent, last ? allowance : 1, level);
    }
  }

  void format_text(const std::string& s, long long indent, long long allowance, int level) {
    std::vector<std::string> chunks;
    auto lines = value::text::split_lines(s, true);
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    long long max_width1 = kWidth - indent, max_width = max_width1;
    std::string rep;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line(lines[i]);
      rep = Value(line).repr();
      if (i + 1 == lines.size()) max_width1 -= allowance;
      if (width_of(rep) <= max_width1) {
        chunks.push_back(rep);
        continue;
      }
      // Alternating runs of non-space then space, as re.findall(r'\S*\s*').
      std::vector<std::string> parts;
      std::u32string t = value::utf8::decode(line);
      size_t p = 0;
      while (p < t.size()) {
        size_t q = p;
        while (q < t.size() && !value::text::is_space(t[q])) ++q;
        while (q < t.size() && value::text::is_space(t[q])) ++q;
        parts.push_back(value::utf8::encode(std::u32string_view(t).substr(p, q - p)));
        p = q;
      }
      long long max_width2 = max_width;
      std::string current;
      for (size_t j = 0; j < parts.size(); ++j) {
        std::string candidate = current + parts[j];
        if (j + 1 == parts.size() && i + 1 == lines.size()) max_width2 -= allowance;
        if (width_of(Value(candidate).repr()) > max_width2) {
          if (!current.empty()) chunks.push_back(Value(current).repr());
          current = parts[j];
        } else {
          current = candidate;
        }
      }
      if (!current.empty()) chunks.push_back(Value(current).repr());
    }
    if (chunks.size() == 1) {
      out += rep;
      return;
    }
    if (level == 1) out += "(";
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i) out += "\n" + std::string(static_cast<size_t>(indent), ' ');
      out += chunks[i];
    }
    if (level == 1) out += ")";
  }
};

// --- urlize ------------------------------------------------------------------------------

bool is_word_cp(char32_t c) {
  return c == U'_' || value::text::is_alnum(c);
}

bool host_label_ok(std::u32string_view l, size_t min_len, size_t max_len) {
  if (l.size() < min_len || l.size() > max_len) return false;
  return std::all_of(l.begin(), l.end(),
                     [](char32_t c) { return is_word_cp(c) || c == U'%' || c == U'-'; });
}

bool ascii_alpha(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  });
}

std::u32string lower_ascii(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  return out;
}

// Port and path after the host: (?::\d{1,5})?(?:[/?#]\S*)?$
bool tail_ok(std::u32string_view rest) {
  size_t i = 0;
  if (i < rest.size() && rest[i] == U':') {
    size_t j = i + 1;
    while (j < rest.size() && rest[j] >= U'0' && rest[j] <= U'9') ++j;
    if (j - i - 1 >= 1 && j - i - 1 <= 5) i = j;
  }
  if (i == rest.size()) return true;
  if (rest[i] != U'/' && rest[i] != U'?' && rest[i] != U'#') return false;
  for (size_t j = i; j < rest.size(); ++j) {
    if (value::text::is_space(rest[j])) return false;
  }
  return true;
}

bool starts_with_ci(std::u32string_view s, std::u32string_view p) {
  return s.size() >= p.size() && lower_ascii(s.substr(0, p.size())) == p;
}

bool host_matches(std::u32string_view host, bool with_scheme_or_www) {
  std::vector<std::u32string_view> labels;
  size_t b = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == U'.') {
      labels.push_back(host.substr(b, i - b));
      b = i + 1;
    }
  }
  std::u32string_view tld = labels.back();
  if (with_scheme_or_www) {
    for (size_t i = 0; i + 1 < labels.size(); ++i) {
      if (!host_label_ok(labels[i], 1, SIZE_MAX)) return false;
    }
    if (tld.size() >= 2 && tld.size() <= 63 && ascii_alpha(tld)) return true;
    if (starts_with_ci(tld, U"xn--")) {
      std::u32string_view rest = tld.substr(4);
      return rest.size() >= 2 && rest.size() <= 59 &&
             std::all_of(rest.begin(), rest.end(),
                         [](char32_t c) { return is_word_cp(c) || c == U'%'; });
    }
    return false;
  }
  if (labels.size() < 2) return false;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    if (!host_label_ok(labels[i], 2, 63)) return false;
  }
  static const std::u32string_view kTlds[] = {U"com", U"net", U"int",  U"edu",
                                              U"gov", U"org", U"info", U"mil"};
  std::u32string t = lower_ascii(tld);
  return std::find(std::begin(kTlds), std::end(kTlds), t) != std::end(kTlds);
}

bool is_ip_host(std::u32string_view host) {
  // (\d{1,3})(\.\d{1,3}){3}
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < host.size() && host[j] >= U'0' && host[j] <= U'9' && j - i < 3) ++j;
    if (j == i) return false;
    ++groups;
    i = j;
    if (groups == 4) return i == host.size();
    if (i >= host.size() || host[i] != U'.') return false;
    ++i;
  }
}

bool is_url(std::u32string_view m) {
  auto split_host = [](std::u32string_view s) {
    size_t e = 0;
    while (e < s.size() && s[e] != U':' && s[e] != U'/' && s[e] != U'?' && s[e] != U'#') ++e;
    return e;
  };
  std::u32string_view rest = m;
  bool scheme = false;
  if (starts_with_ci(rest, U"https://")) {
    rest = rest.substr(8);
    scheme = true;
  } else if (starts_with_ci(rest, U"http://")) {
    rest = rest.substr(7);
    scheme = true;
  }
  if (scheme || starts_with_ci(rest, U"www.")) {
    std::u32string_view body = scheme ? rest : rest.substr(4);
    size_t e = split_host(body);
    if (e > 0 && host_matches(body.substr(0, e), true) && tail_ok(body.substr(e))) return true;
    if (scheme) {
      size_t h = split_host(rest);
      if (h > 0 && is_ip_host(rest.substr(0, h)) && tail_ok(rest.substr(h))) return true;
      if (!rest.empty() && rest[0] == U'[') {
        size_t close = rest.find(U']');
        if (close != std::u32string_view::npos && tail_ok(rest.substr(close + 1))) {
          std::u32string_view inner = rest.substr(1, close - 1);
          size_t colons = std::count(inner.begin(), inner.end(), U':');
          bool hex = std::all_of(inner.begin(), inner.end(), [](char32_t c) {
            return c == U':' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') ||
                   (c >= U'A' && c <= U'F');
          });
          if (hex && colons >= 2 && colons <= 8) return true;
        }
      }
    }
  }
  size_t e = split_host(m);
  return e > 0 && host_matches(m.substr(0, e), false) && tail_ok(m.substr(e));
}

// ^\S+@\w[\w.-]*\.\w+$
bool is_email(std::u32string_view m) {
  size_t at = m.rfind(U'@');
  // \S+ is greedy with backtracking: any '@' can split; try each.
  for (size_t a = m.find(U'@'); a != std::u32string_view::npos; a = m.find(U'@', a + 1)) {
    std::u32string_view user = m.substr(0, a), dom = m.substr(a + 1);
    if (user.empty() || std::any_of(user.begin(), user.end(),
                                    [](char32_t c) { return value::text::is_space(c); })) {
      continue;
    }
    if (dom.empty() || !is_word_cp(dom[0])) continue;
    size_t dot = dom.rfind(U'.');
    if (dot == std::u32string_view::npos || dot == 0 || dot + 1 >= dom.size()) continue;
    std::u32string_view mid = dom.substr(1, dot - 1), last = dom.substr(dot + 1);
    bool ok = std::all_of(mid.begin(), mid.end(),
                          [](char32_t c) { return is_word_cp(c) || c == U'.' || c == U'-'; }) &&
              std::all_of(last.begin(), last.end(), is_word_cp);
    if (ok) return true;
  }
  (void)at;
  return false;
}

std::string urlize_text(const std::string& text, const Value& trim_limit, const std::string& rel,
                        const std::string& target, const List& extra_schemes) {
  std::u32string t = value::utf8::decode(html_escape(text));
  // re.split(r"(\s+)"): words and the white space between them.
  std::vector<std::u32string> words;
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = i;
    while (j < t.size() && !value::text::is_space(t[j])) ++j;
    words.push_back(t.substr(i, j - i));
    if (j >= t.size()) break;
    size_t k = j;
    while (k < t.size() && value::text::is_space(t[k])) ++k;
    words.push_back(t.substr(j, k - j));
    i = k;
  }
  std::string rel_attr = rel.empty() ? "" : " rel=\"" + html_escape(rel) + "\"";
  std::string target_attr = target.empty() ? "" : " target=\"" + html_escape(target) + "\"";
  auto trim_url = [&](const std::u32string& x) {
    if (!trim_limit.is_null()) {
      long long lim = index_arg(trim_limit);
      if (static_cast<long long>(x.size()) > lim) {
        return value::utf8::encode(
                   std::u32string_view(x).substr(0, static_cast<size_t>(std::max(0LL, lim)))) +
               "...";
      }
    }
    return value::utf8::encode(x);
  };
  auto ends_with = [](const std::u32string& s, std::u32string_view e) {
    return s.size() >= e.size() && std::u32string_view(s).substr(s.size() - e.size()) == e;
  };
  auto count = [](const std::u32string& s, std::u32string_view sub) {
    size_t n = 0;
    for (size_t f = s.find(sub); f != std::u32string::npos; f = s.find(sub, f + sub.size())) ++n;
    return n;
  };
  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    std::u32string middle = words[w], head, tail;
    // ^([(<]|&lt;)+
    size_t h = 0;
    while (true) {
      if (h < middle.size() && (middle[h] == U'(' || middle[h] == U'<')) {
        ++h;
      } else if (std::u32string_view(middle).substr(h, 4) == U"&lt;") {
        h += 4;
      } else {
        break;
      }
    }
    head = middle.substr(0, h);
    middle = middle.substr(h);
    // ([)>.,\n]|&gt;)+$
    if (ends_with(middle, U")") || ends_with(middle, U">") || ends_with(middle, U".") ||
        ends_with(middle, U",") || ends_with(middle, U"\n") || ends_with(middle, U"&gt;")) {
      size_t e = middle.size();
      while (e > 0) {
        char32_t c = middle[e - 1];
        if (c == U')' || c == U'>' || c == U'.' || c == U',' || c == U'\n') {
          --e;
        } else if (e >= 4 && std::u32string_view(middle).substr(e - 4, 4) == U"&gt;") {
          e -= 4;
        } else {
          break;
        }
      }
      tail = middle.substr(e);
      middle = middle.substr(0, e);
    }
    const std::pair<std::u32string_view, std::u32string_view> pairs[] = {
        {U"(", U")"}, {U"<", U">"}, {U"&lt;", U"&gt;"}};
    for (const auto& [open, close] : pairs) {
      size_t start_count = count(middle, open);
      if (start_count <= count(middle, close)) continue;
      size_t times = std::min(start_count, count(tail, close));
      for (size_t k = 0; k < times; ++k) {
        size_t end_index = tail.find(close) + close.size();
        middle += tail.substr(0, end_index);
        tail = tail.substr(end_index);
      }
    }
    std::string m8 = value::utf8::encode(middle);
    std::string result;
    if (is_url(middle)) {
      std::string href = (starts_with_ci(middle, U"https://") || starts_with_ci(middle, U"http://"))
                             ? m8
                             : "https://" + m8;
      // Only the exact lower-case scheme counts as one here, as Jinja2 checks it.
      if (!(m8.rfind("https://", 0) == 0 || m8.rfind("http://", 0) == 0)) href = "https://" + m8;
      result =
          "<a href=\"" + href + "\"" + rel_attr + target_attr + ">" + trim_url(middle) + "</a>";
    } else if (m8.rfind("mailto:", 0) == 0 && is_email(std::u32string_view(middle).substr(7))) {
      result = "<a href=\"" + m8 + "\">" + m8.substr(7) + "</a>";
    } else if (m8.find('@') != std::string::npos && m8.rfind("www.", 0) != 0 &&
               m8.find(':') == std::string::npos && is_email(middle)) {
      result = "<a href=\"mailto:" + m8 + "\">" + m8 + "</a>";
    } else {
      result = m8;
      for (const Value& scheme : extra_schemes) {
        const std::string_view s = scheme.as_text();
        if (m8 != s && m8.rfind(s, 0) == 0) {
          result = "<a href=\"" + m8 + "\"" + rel_attr + target_attr + ">" + m8 + "</a>";
        }
      }
    }
    out += value::utf8::encode(head) + result + value::utf8::encode(tail);
  }
  return out;
}

// --- wordwrap (textwrap.wrap with expand_tabs and replace_whitespace off) ------------------

// textwrap's white space is ASCII only.
bool wrap_space(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ';
}
bool wrap_word(char32_t c) {
  return is_word_cp(c);
}
bool wrap_letter(char32_t c) {
  return is_word_cp(c) && !value::text::is_decimal(c);
}
bool wrap_punct(char32_t c) {
  return wrap_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' ||
         c == U',' || c == U'?';
}

// textwrap's wordsep_re, matched by hand: runs of white space, em-dashes between words, and
// words that may break after a hyphen between letters.
std::vector<std::u32string> wrap_chunks(const std::u32string& t, bool break_on_hyphens) {
  std::vector<std::u32string> chunks;
  size_t n = t.size(), i = 0;
  auto at = [&](size_t k) { return k < n ? t[k] : U'\0'; };
  // -{2,}(?=\w) at k: the length of the dash run, or 0.
  auto em_dash = [&](size_t k) -> size_t {
    size_t j = k;
    while (j < n && t[j] == U'-') ++j;
    return (j - k >= 2 && j < n && wrap_word(t[j])) ? j - k : 0;
  };
  while (i < n) {
    size_t j = i;
    if (wrap_space(t[i])) {
      while (j < n && wrap_space(t[j])) ++j;
    } else if (!break_on_hyphens) {
      while (j < n && !wrap_space(t[j])) ++j;
    } else if (i > 0 && wrap_punct(t[i - 1]) && em_dash(i) > 0) {
      j = i + em_dash(i);
    } else {
      // The shortest run of non-space characters followed by one of the endings.
      size_t k = i + 1;
      while (true) {
        // hyphenated word: text[i:k] then '-', preceded by two letters or letter-letter-,
        // followed by letter, optional '-', letter.
        if (at(k) == U'-' && !wrap_space(at(k - 1))) {
          bool behind =
              (k >= 2 && wrap_letter(at(k - 1)) && wrap_letter(at(k - 2))) ||
              (k >= 3 && wrap_letter(at(k - 1)) && at(k - 2) == U'-' && wrap_letter(at(k - 3)));
          bool ahead = wrap_letter(at(k + 1)) &&
                       (wrap_letter(at(k + 2)) || (at(k + 2) == U'-' && wrap_letter(at(k + 3))));
          if (behind && ahead && k + 1 <= n) {
            j = k + 1;
            break;
          }
        }
        if (k >= n || wrap_space(t[k])) {
          j = k;
          break;
        }
        if (wrap_punct(t[k - 1]) && em_dash(k) > 0) {
          j = k;
          break;
        }
        ++k;
      }
    }
    chunks.push_back(t.substr(i, j - i));
    i = j;
  }
  return chunks;
}

std::vector<std::string> text_wrap(const std::string& line, long long width, bool break_long,
                                   bool break_on_hyphens) {
  if (width <= 0) {
    throw value::InvalidValue("invalid width " + std::to_string(width) + " (must be > 0)");
  }
  std::vector<std::u32string> chunks = wrap_chunks(value::utf8::decode(line), break_on_hyphens);
  std::reverse(chunks.begin(), chunks.end());
  auto blank = [](const std::u32string& c) {
    return std::all_of(c.begin(), c.end(), value::text::is_space);
  };
  auto len_of = [](const std::u32string& c) { return static_cast<long long>(c.size()); };
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    long long cur_len = 0;
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      long long l = len_of(chunks.back());
      if (cur_len + l > width) break;
      cur.push_back(chunks.back());
      chunks.pop_back();
      cur_len += l;
    }
    if (!chunks.empty() && len_of(chunks.back()) > width) {
      // _handle_long_word
      long long space_left = width < 1 ? 1 : width - cur_len;
      if (break_long) {
        std::u32string chunk = chunks.back();
        long long end = space_left;
        if (break_on_hyphens && len_of(chunk) > space_left) {
          size_t limit = static_cast<size_t>(std::max(0LL, space_left));
          size_t hyphen = limit == 0 ? std::u32string::npos
                                     : std::u32string_view(chunk).substr(0, limit).rfind(U'-');
          if (hyphen != std::u32string::npos && hyphen > 0 &&
              std::any_of(chunk.begin(), chunk.begin() + static_cast<long long>(hyphen),
                          [](char32_t c) { return c != U'-'; })) {
            end = static_cast<long long>(hyphen) + 1;
          }
        }
        size_t e = static_cast<size_t>(std::clamp<long long>(end, 0, len_of(chunk)));
        cur.push_back(chunk.substr(0, e));
        chunks.back() = chunk.substr(e);
      } else if (cur.empty()) {
        cur.push_back(chunks.back());
        chunks.pop_back();
      }
    }
    if (!cur.empty() && blank(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string l;
      for (const auto& c : cur) l += c;
      lines.push_back(value::utf8::encode(l));
    }
  }
  return lines;
}

// --- striptags -----------------------------------------------------------------------------

std::string unescape_entities(const std::string& s) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"amp", "&"},
      {"lt", "<"},
      {"gt", ">"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", "\xc2\xa0"},
      {"copy", "\xc2\xa9"},
      {"reg", "\xc2\xae"},
      {"raquo", "\xc2\xbb"},
      {"laquo", "\xc2\xab"},
      {"hellip", "\xe2\x80\xa6"},
      {"mdash", "\xe2\x80\x94"},
      {"ndash", "\xe2\x80\x93"},
      {"euro", "\xe2\x82\xac"},
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi != std::string::npos && semi - i <= 32) {
      std::string name = s.substr(i + 1, semi - i - 1);
      if (!name.empty() && name[0] == '#') {
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        std::string digits = name.substr(hex ? 2 : 1);
        bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
          return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                     : std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        if (ok && digits.size() <= 8) {
          auto cp = static_cast<unsigned long>(Int::parse(digits, hex ? 16 : 10).to_int64());
          if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
          value::utf8::append(out, static_cast<char32_t>(cp));
          i = semi + 1;
          continue;
        }
      }
      bool found = false;
      for (const auto& [n, rep] : kNamed) {
        if (name == n) {
          out += rep;
          i = semi + 1;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    out += s[i++];
  }
  return out;
}

std::string strip_tags(std::string s) {
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"<!--", "-->"},
                                    std::pair<std::string, std::string>{"<", ">"}}) {
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t b = s.find(open, pos);
      if (b == std::string::npos) break;
      size_t e = s.find(close, b + open.size());
      if (e == std::string::npos) break;
      out += s.substr(pos, b - pos);
      pos = e + close.size();
    }
    out += s.substr(pos);
    s = out;
  }
  std::string joined;
  for (const Value& w : lib::split(s, Value(), -1, false)) {
    if (!joined.empty()) joined += ' ';
    joined += w.as_text();
  }
  return unescape_entities(joined);
}

// Python's `k, v = pair`.
List unpack_pair(const Value& pair) {
  List kv;
  try {
    kv = iterate(pair);
  } catch (const value::TypeError&) {
    throw value::TypeError("cannot unpack non-iterable " + pair.type_name() + " object");
  }
  if (kv.size() < 2) {
    throw value::InvalidValue("not enough values to unpack (expected 2, got " +
                              std::to_string(kv.size()) + ")");
  }
  if (kv.size() > 2) throw value::InvalidValue("too many values to unpack (expected 2)");
  return kv;
}

// --- url quoting ---------------------------------------------------------------------------

std::string url_quote(const Value& v, bool for_qs) {
  std::string raw = v.is_bytes() ? v.as_bytes() : str(v);
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : raw) {
    // ASCII letters and digits only: <cctype> would take high bytes for letters in some locales.
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (for_qs) out = lib::replace(out, "%20", "+", -1);
  return out;
}

// --- round ---------------------------------------------------------------------------------

// round(x, n) for a float: the exact decimal value rounded half to even at n digits, as
// Python's correctly rounded algorithm does.
double round_float(double x, long long n) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (n > 400) return x;
  if (n < -400) return std::copysign(0.0, x);
  if (n >= 0) {
    // Fixed notation rounds the exact binary value half to even, which is Python's rule; printing
    // only the digits kept is far cheaper than printing all of them.
    char buf[1200];
    auto printed =
        std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::fixed, static_cast<int>(n));
    double r =
        value::decimal_to_double(std::string_view(buf, static_cast<size_t>(printed.ptr - buf)));
    if (std::isinf(r))
      throw value::ArithmeticError("OverflowError", "rounded value too large to represent");
    return r;
  }
  // Every digit of the exact value (printf's "%.1100f", without the host's decimal comma).
  std::string s(1500, '\0');
  s.resize(static_cast<size_t>(
      std::to_chars(s.data(), s.data() + s.size(), std::fabs(x), std::chars_format::fixed, 1100)
          .ptr -
      s.data()));
  size_t dot = s.find('.');
  std::string digits = s.substr(0, dot) + s.substr(dot + 1);
  long long point = static_cast<long long>(dot);  // digits before the decimal point
  long long keep = point + n;                     // digits kept
  std::string kept;
  bool round_up = false;
  if (keep < 0) {
    kept = "0";
    keep = 0;
  } else if (keep >= static_cast<long long>(digits.size())) {
    return x;
  } else {
    kept = digits.substr(0, static_cast<size_t>(keep));
    char next = digits[static_cast<size_t>(keep)];
    bool rest_zero =
        digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) == std::string::npos;
    int last = kept.empty() ? 0 : kept.back() - '0';
    round_up = next > '5' || (next == '5' && (!rest_zero || last % 2 == 1));
    if (kept.empty()) kept = "0";
  }
  if (round_up) {
    int k = static_cast<int>(kept.size()) - 1;
    while (k >= 0 && kept[static_cast<size_t>(k)] == '9') kept[static_cast<size_t>(k--)] = '0';
    if (k < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<size_t>(k)];
    }
  }
  std::string text = kept + "e" + std::to_string(-n);
  double r = value::decimal_to_double(text);
  if (std::isinf(r))
    throw value::ArithmeticError("OverflowError", "rounded value too large to represent");
  return std::copysign(r, x);
}

Value round_value(const Value& v, const Value* ndigits) {
  check_defined(v);
  if (v.is_float()) {
    if (ndigits == nullptr || ndigits->is_null()) {
      double x = v.as_float();
      if (std::isnan(x)) throw value::InvalidValue("cannot convert float NaN to integer");
      if (std::isinf(x)) {
        throw value::ArithmeticError("OverflowError", "cannot convert float infinity to integer");
      }
      return Value(Int::from_double(std::nearbyint(x)));
    }
    return Value(round_float(v.as_float(), index_arg(*ndigits)));
  }
  if (v.is_int() || v.is_bool()) {
    Int i = v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int();
    if (ndigits == nullptr || ndigits->is_null() || index_arg(*ndigits) >= 0) return Value(i);
    Int p = Int::pow(Int(10), Int(-index_arg(*ndigits)));
    Int q = Int::floordiv(i, p), r = Int::mod(i, p);
    Int twice = r + r;
    if (twice > p || (twice == p && Int::mod(q, Int(2)).sign() != 0)) q = q + Int(1);
    return Value(q * p);
  }
  throw value::TypeError("type " + v.type_name() + " doesn't define __round__ method");
}

// A filter that is a C function of one argument in Python (len, abs, markupsafe's escape).
void one_argument(const Args& a, const char* fn) {
  if (!a.keywords.empty())
    throw value::TypeError(std::string(fn) + "() takes no keyword arguments");
  if (!a.positional.empty()) {
    throw value::TypeError(std::string(fn) + "() takes exactly one argument (" +
                           std::to_string(a.positional.size() + 1) + " given)");
  }
}

// --- the filters ---------------------------------------------------------------------------

Value f_abs(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "abs");
  check_defined(v);
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_int()) return Value(v.as_int().abs());
  if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
  throw value::TypeError("bad operand type for abs(): '" + v.type_name() + "'");
}

Value f_attr(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_attr", Params<1>{"name"}, 1, 2);
  if (!p[0]->is_text()) {
    throw value::TypeError("attribute name must be string, not '" + p[0]->type_name() + "'");
  }
  std::string name = str(*p[0]);
  if (auto o = v.object_as<Object>()) {
    if (is_undefined(v)) check_defined(v);
    if (auto r = o->getattr(name)) return *r;
    return make_undefined(v, Value(name));
  }
  if (python_attribute(rt, v, name)) return rt.getattr(v, name);
  return make_undefined(v, Value(name));
}

Value f_batch(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_batch", Params<2>{"linecount", "fill_with"}, 1, 1);
  // len(tmp) == linecount with Python's ==, so any linecount is accepted as Jinja2 accepts it.
  const Value& n = *p[0];
  check_defined(n);
  bool fill = p[1] && !p[1]->is_null();
  List out, tmp;
  for (const Value& item : iterate(v)) {
    if (Value(static_cast<long long>(tmp.size())) == n) {
      out.emplace_back(std::move(tmp));
      tmp = List{};
    }
    tmp.push_back(item);
  }
  if (!tmp.empty()) {
    Value have(static_cast<long long>(tmp.size()));
    if (fill && value::ops::lt(have, n)) {
      Value missing = value::ops::sub(n, have);
      if (missing.is_int()) lib::check_build_size(missing.as_int().to_int64());
      Value pad = value::ops::mul(Value::list({*p[1]}), missing);
      for (const Value& x : pad.as_list()) tmp.push_back(x);
    }
    out.emplace_back(std::move(tmp));
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_capitalize(Runtime&, const Value& v, const Args& a) {
  a.bind("do_capitalize", Params<0>{}, 0, 1);
  return Value(value::text::capitalize(str(v)));
}

Value f_center(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_center", Params<1>{"width"}, 0, 1);
  return Value(lib::center(str(v), p[0] ? index_arg(*p[0]) : 80));
}

Value f_length(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "len");
  return Value(static_cast<long long>(length(v)));
}

Value f_default(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_default", Params<2>{"default_value", "boolean"}, 0, 1);
  if (is_undefined(v) || (flag(p[1]) && !truthy(v))) return p[0] ? *p[0] : Value("");
  return v;
}

Value f_dictsort(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_dictsort", Params<3>{"case_sensitive", "by", "reverse"}, 0, 1);
  Value by = p[1] ? *p[1] : Value("key");
  size_t pos;
  if (by == Value("key")) {
    pos = 0;
  } else if (by == Value("value")) {
    pos = 1;
  } else {
    throw FilterArgumentError("You can only sort by either \"key\" or \"value\"");
  }
  check_defined(v);
  if (!v.is_dict()) {
    throw value::Error("AttributeError", "'" + v.type_name() + "' object has no attribute 'items'");
  }
  List items;
  std::vector<Value> keys;
  for (const auto& [k, x] : v.as_dict()) {
    items.push_back(Value::tuple({k, x}));
    const Value& key = pos == 0 ? k : x;
    keys.push_back(flag(p[0]) ? key : lower_if_text(key));
  }
  sort_by_keys(items, keys, flag(p[2]));
  return Value(std::move(items));
}

Value f_escape(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "markupsafe._speedups.escape");
  return Value(html_escape(str(v)));
}

Value f_forceescape(Runtime&, const Value& v, const Args& a) {
  a.bind("do_forceescape", Params<0>{}, 0, 1);
  return Value(html_escape(str(v)));
}

Value f_filesizeformat(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_filesizeformat", Params<1>{"binary"}, 0, 1);
  bool binary = flag(p[0]);
  double bytes = to_float(v);
  double base = binary ? 1024 : 1000;
  static const char* kDec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* kBin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  if (bytes < base) {
    return Value(value::ops::int_decimal(Int::from_double(bytes)) + " Bytes");
  }
  double unit = 0;
  const char* prefix = "";
  for (int i = 0; i < 8; ++i) {
    unit = std::pow(base, i + 2);
    prefix = binary ? kBin[i] : kDec[i];
    if (bytes < unit) break;
  }
  return Value(value::ops::format_value(Value(base * bytes / unit), ".1f") + " " + prefix);
}

Value f_first(Runtime&, const Value& v, const Args& a) {
  a.bind("sync_do_first", Params<0>{}, 0, 2);
  List items = iterate(v);
  if (items.empty()) return make_undefined_hint("No first item, sequence was empty.");
  return items.front();
}

Value f_float(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_float", Params<1>{"default"}, 0, 1);
  try {
    return Value(to_float(v));
  } catch (const value::TypeError&) {
  } catch (const value::InvalidValue&) {
  }
  return p[0] ? *p[0] : Value(0.0);
}

Value f_format(Runtime&, const Value& v, const Args& a) {
  if (!a.positional.empty() && !a.keywords.empty()) {
    throw FilterArgumentError("can't handle positional and keyword arguments at the same time");
  }
  if (!a.keywords.empty()) {
    Dict d;
    for (const Keyword& k : a.keywords) d.set(Value(k.name), k.value);
    return Value(value::ops::percent_format(str(v), Value(std::move(d))));
  }
  return Value(value::ops::percent_format(
      str(v), Value::tuple(List(a.positional.begin(), a.positional.end()))));
}

Value f_groupby(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_groupby", Params<3>{"attribute", "default", "case_sensitive"}, 1, 2);
  bool cs = flag(p[2]);
  AttrGetter key{attribute_parts(*p[0]), !cs, p[1]};
  AttrGetter out_key{attribute_parts(*p[0]), false, p[1]};
  List items = iterate(v);
  std::vector<Value> keys;
  for (const Value& item : items) keys.push_back(key(rt, item));
  sort_by_keys(items, keys, false);
  List groups;
  size_t i = 0;
  while (i < items.size()) {
    size_t j = i;
    List members;
    while (j < items.size() && keys[j] == keys[i]) members.push_back(items[j++]);
    Value grouper = cs ? keys[i] : out_key(rt, members.front());
    groups.emplace_back(std::make_shared<GroupTuple>(grouper, std::move(members)));
    i = j;
  }
  return Value(std::move(groups));
}

Value f_indent(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_indent", Params<3>{"width", "first", "blank"}, 0, 1);
  long long width = p[0] && !p[0]->is_text() ? index_arg(*p[0]) : 4;
  lib::check_build_size(width);
  std::string indention = p[0] && p[0]->is_text()
                              ? p[0]->as_text()
                              : std::string(static_cast<size_t>(std::max(0LL, width)), ' ');
  // Jinja2 appends a newline to the input itself: only texts get through.
  check_defined(v);
  if (v.is_list()) {
    throw value::Error("AttributeError", "'list' object has no attribute 'splitlines'");
  }
  if (!v.is_text()) {
    try {
      value::ops::add(v, Value("\n"));
    } catch (const value::TypeError& e) {
      throw value::TypeError(lib::replace(e.what(), "for +:", "for +=:", 1));
    }
  }
  std::string s = str(v) + "\n";
  auto lines = value::text::split_lines(s);
  std::string rv;
  if (flag(p[2])) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    rv = std::string(lines.empty() ? std::string_view() : lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].empty()) rv += indention;
      rv += lines[i];
    }
  }
  if (flag(p[1])) rv = indention + rv;
  return Value(std::move(rv));
}

Value f_int(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_int", Params<2>{"default", "base"}, 0, 1);
  Value fallback = p[0] ? *p[0] : Value(0);
  check_defined(v);
  try {
    if (v.is_text()) {
      return Value(value::int_from_text(v.as_text(), p[1] ? index_arg(*p[1]) : 10));
    } else {
      // Jinja2 passes the base only with a text.
      if (v.is_int()) return v;
      if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
      if (v.is_float()) return Value(Int::from_double(v.as_float()));
    }
  } catch (const value::TypeError&) {
  } catch (const value::InvalidValue&) {
  }
  try {
    return Value(Int::from_double(to_float(v)));
  } catch (const value::TypeError&) {
  } catch (const value::InvalidValue&) {
  }
  return fallback;
}

Value f_items(Runtime&, const Value& v, const Args& a) {
  a.bind("do_items", Params<0>{}, 0, 1);
  if (is_undefined(v)) return lib::make_generator("generator", {});
  if (!v.is_dict()) throw value::TypeError("Can only get item pairs from a mapping.");
  List out;
  for (const auto& [k, x] : v.as_dict()) out.push_back(Value::tuple({k, x}));
  return lib::make_generator("generator", std::move(out));
}

Value f_join(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_join", Params<2>{"d", "attribute"}, 0, 2);
  std::string sep = p[0] ? str(*p[0]) : "";
  AttrGetter get{attribute_parts(or_none(p[1]))};
  std::string out;
  bool first = true;
  for (const Value& item : iterate(v)) {
    if (!first) out += sep;
    first = false;
    if (get.parts.empty()) {
      append_str(out, item);
    } else {
      append_str(out, get(rt, item));
    }
  }
  return Value(std::move(out));
}

// reversed(v): sequences, texts, dicts and ranges; TypeError for the rest.
List reversed_items(const Value& v) {
  check_defined(v);
  if (v.is_set() || v.is_number() || v.is_null() ||
      (v.is_object() && !v.object_as<lib::Range>() && !is_undefined(v))) {
    throw value::TypeError("'" + v.type_name() + "' object is not reversible");
  }
  List items = iterate(v);
  std::reverse(items.begin(), items.end());
  return items;
}

Value f_last(Runtime&, const Value& v, const Args& a) {
  a.bind("do_last", Params<0>{}, 0, 2);
  List items = reversed_items(v);
  if (items.empty()) return make_undefined_hint("No last item, sequence was empty.");
  return items.front();
}

Value f_list(Runtime&, const Value& v, const Args& a) {
  a.bind("sync_do_list", Params<0>{}, 0, 1);
  return Value(iterate(v));
}

Value f_lower(Runtime&, const Value& v, const Args& a) {
  a.bind("do_lower", Params<0>{}, 0, 1);
  return Value(value::text::lower(v.is_text() ? std::string_view(v.as_text()) : str(v)));
}

Value f_map(Runtime& rt, const Value& v, const Args& a) {
  if (!truthy(v)) return lib::make_generator("generator", {});
  List out;
  if (a.positional.empty() && a.keyword("attribute") != nullptr) {
    const Value* fallback = a.keyword("default");
    for (const Keyword& k : a.keywords) {
      if (k.name != "attribute" && k.name != "default") {
        throw FilterArgumentError("Unexpected keyword argument '" + std::string(k.name) + "'");
      }
    }
    AttrGetter get{attribute_parts(*a.keyword("attribute")), false, fallback};
    for (const Value& item : iterate(v)) out.push_back(get(rt, item));
    return lib::make_generator("generator", std::move(out));
  }
  if (a.positional.empty()) throw FilterArgumentError("map requires a filter argument");
  std::string name = str(a.positional[0]);
  Args rest{a.positional.subspan(1), a.keywords};
  for (const Value& item : iterate(v)) out.push_back(rt.call_filter(name, item, rest));
  return lib::make_generator("generator", std::move(out));
}

Value min_or_max(Runtime& rt, const Value& v, const Args& a, bool want_max, const char* fn) {
  auto p = a.bind(fn, Params<2>{"case_sensitive", "attribute"}, 0, 2);
  List items = iterate(v);
  if (items.empty()) return make_undefined_hint("No aggregated item, sequence was empty.");
  AttrGetter get{attribute_parts(or_none(p[1])), !flag(p[0])};
  size_t best = 0;
  Value best_key = get(rt, items[0]);
  if (items.size() > 1) check_defined(best_key);
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = get(rt, items[i]);
    check_defined(k);
    if (want_max ? value::ops::gt(k, best_key) : value::ops::lt(k, best_key)) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

Value f_pprint(Runtime&, const Value& v, const Args& a) {
  a.bind("do_pprint", Params<0>{}, 0, 1);
  PrettyPrinter pp;
  pp.format(v, 0, 0, 0);
  return Value(pp.out);
}

Value f_random(Runtime&, const Value& v, const Args& a) {
  a.bind("do_random", Params<0>{}, 0, 2);
  // random.choice: len(seq), then seq[i] (a dict is indexed by the number, as Python does).
  size_t n = length(v);
  if (n == 0) return make_undefined_hint("No random item, sequence was empty.");
  Int i = value::random_int(Int(0), Int(static_cast<long long>(n) - 1));
  if (v.is_object()) return iterate(v)[static_cast<size_t>(*i.as_int64())];
  return value::ops::getitem(v, Value(i));
}

Value select_or_reject(Runtime& rt, const Value& v, const Args& a, bool select, bool attr) {
  if (!truthy(v)) return lib::make_generator("generator", {});
  size_t off = 0;
  AttrGetter get;
  if (attr) {
    if (a.positional.empty()) throw FilterArgumentError("Missing parameter for attribute name");
    get.parts = attribute_parts(a.positional[0]);
    off = 1;
  }
  std::optional<std::string> test;
  Args rest{};
  if (a.positional.size() > off) {
    test = str(a.positional[off]);
    rest = Args{a.positional.subspan(off + 1), a.keywords};
  }
  List out;
  for (const Value& item : iterate(v)) {
    Value x = attr ? get(rt, item) : item;
    bool ok = test ? rt.call_test(*test, x, rest) : truthy(x);
    if (ok == select) out.push_back(item);
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_replace(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_replace", Params<3>{"old", "new", "count"}, 2, 2);
  long long count = p[2] && !p[2]->is_null() ? index_arg(*p[2]) : -1;
  return Value(lib::replace(str(v), str(*p[0]), str(*p[1]), count));
}

Value f_reverse(Runtime&, const Value& v, const Args& a) {
  a.bind("do_reverse", Params<0>{}, 0, 1);
  if (v.is_text()) return value::ops::slice(v, Value(), Value(), Value(-1));
  if (v.is_set()) {
    List items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  }
  try {
    return lib::make_generator(v.is_list() ? "list_reverseiterator" : "reversed",
                               reversed_items(v));
  } catch (const value::TypeError&) {
    try {
      List items = iterate(v);
      std::reverse(items.begin(), items.end());
      return Value(std::move(items));
    } catch (const value::TypeError&) {
      throw FilterArgumentError("argument must be iterable");
    }
  }
}

Value f_round(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_round", Params<2>{"precision", "method"}, 0, 1);
  std::string_view method = "common";
  if (p[1]) method = p[1]->is_text() ? std::string_view(p[1]->as_text()) : std::string_view();
  if (method != "common" && method != "ceil" && method != "floor") {
    throw FilterArgumentError("method must be common, ceil or floor");
  }
  Value precision = p[0] ? *p[0] : Value(0);
  if (method == "common") return round_value(v, &precision);
  Value scale = value::ops::pow(Value(10), precision);
  Value scaled = value::ops::mul(v, scale);
  Value whole;
  if (scaled.is_float()) {
    double d = method == "ceil" ? std::ceil(scaled.as_float()) : std::floor(scaled.as_float());
    whole = Value(Int::from_double(d));
  } else {
    whole = value::ops::pos(scaled);
  }
  return value::ops::truediv(whole, scale);
}

Value f_safe(Runtime&, const Value& v, const Args& a) {
  a.bind("do_mark_safe", Params<0>{}, 0, 1);
  return v.is_text() ? v : Value(str(v));
}

Value f_slice(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_slice", Params<2>{"slices", "fill_with"}, 1, 1);
  List seq = iterate(v);
  long long slices = index_arg(*p[0]);
  lib::check_build_size(slices);
  long long len = static_cast<long long>(seq.size());
  if (slices == 0)
    throw value::ArithmeticError("ZeroDivisionError", "integer division or modulo by zero");
  Value per = value::ops::floordiv(Value(len), Value(slices));
  Value extra = value::ops::mod(Value(len), Value(slices));
  long long items_per_slice = per.as_int().to_int64();
  long long with_extra = extra.as_int().to_int64();
  long long offset = 0;
  List out;
  for (long long n = 0; n < slices; ++n) {
    long long start = offset + n * items_per_slice;
    if (n < with_extra) ++offset;
    long long end = offset + (n + 1) * items_per_slice;
    Value part = value::ops::slice(Value(seq), Value(start), Value(end), Value());
    List tmp = part.as_list();
    if (p[1] && !p[1]->is_null() && n >= with_extra) tmp.push_back(*p[1]);
    out.emplace_back(std::move(tmp));
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_sort(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_sort", Params<3>{"reverse", "case_sensitive", "attribute"}, 0, 2);
  List items = iterate(v);
  bool cs = flag(p[1]);
  std::vector<std::vector<Value>> getters;
  const Value& attr = or_none(p[2]);
  std::vector<AttrGetter> parts;
  if (attr.is_text()) {
    for (const Value& piece : lib::split(attr.as_text(), Value(","), -1, false)) {
      parts.push_back(AttrGetter{attribute_parts(piece), !cs});
    }
  } else {
    parts.push_back(AttrGetter{attribute_parts(attr), !cs});
  }
  std::vector<Value> keys;
  for (const Value& item : items) {
    List k;
    for (const AttrGetter& g : parts) k.push_back(g(rt, item));
    keys.emplace_back(std::move(k));
  }
  sort_by_keys(items, keys, flag(p[0]));
  return Value(std::move(items));
}

Value f_string(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "markupsafe._speedups.soft_str");
  return Value(str(v));
}

Value f_striptags(Runtime&, const Value& v, const Args& a) {
  a.bind("do_striptags", Params<0>{}, 0, 1);
  return Value(strip_tags(str(v)));
}

Value f_sum(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_sum", Params<2>{"attribute", "start"}, 0, 2);
  Value total = p[1] ? *p[1] : Value(0);
  if (total.is_text()) throw value::TypeError("sum() can't sum strings [use ''.join(seq) instead]");
  AttrGetter get{attribute_parts(or_none(p[0]))};
  for (const Value& item : iterate(v)) {
    Value x = get.parts.empty() ? item : get(rt, item);
    check_defined(x);
    total = value::ops::add(total, x);
  }
  return total;
}

Value f_title(Runtime&, const Value& v, const Args& a) {
  a.bind("do_title", Params<0>{}, 0, 1);
  std::string text = str(v);
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    // ASCII: the case mappings stay within ASCII, so the text is mapped in place.
    bool prev_sep = false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // every ASCII white space character is at most ' '
      bool s = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' ||
               (c <= ' ' && value::text::is_space(static_cast<char32_t>(c)));
      bool first = i == 0 || s != prev_sep;
      prev_sep = s;
      if (first && c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 'a' + 'A');
      if (!first && c >= 'A' && c <= 'Z') text[i] = static_cast<char>(c - 'A' + 'a');
    }
    return Value(std::move(text));
  }
  std::u32string t = value::utf8::decode(text);
  auto sep = [](char32_t c) {
    return c == U'-' || c == U'(' || c == U'{' || c == U'[' || c == U'<' ||
           value::text::is_space(c);
  };
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = i;
    bool s = sep(t[i]);
    while (j < t.size() && sep(t[j]) == s) ++j;
    std::u32string_view item(t.data() + i, j - i);
    out += value::text::upper(value::utf8::encode(item.substr(0, 1)));
    out += value::text::lower(value::utf8::encode(item.substr(1)));
    i = j;
  }
  return Value(std::move(out));
}

Value f_tojson(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_tojson", Params<1>{"indent"}, 0, 2);
  value::json::DumpOptions o;
  o.sort_keys = true;
  // json.dumps: an int indent is that many spaces, a text indent is used as it is.
  if (p[0] && !p[0]->is_null()) {
    o.indent =
        p[0]->is_text()
            ? p[0]->as_text()
            : std::string(static_cast<size_t>(std::clamp(index_arg(*p[0]), 0LL, 1000LL)), ' ');
  }
  std::string dumped = value::json::dump(v, o);
  // Made HTML-safe afterwards over the whole text, the indent included, as Jinja2 does.
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out += c;
    }
  }
  return Value(std::move(out));
}

Value f_trim(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_trim", Params<1>{"chars"}, 0, 1);
  return Value(lib::strip(str(v), or_none(p[0]), true, true));
}

Value f_truncate(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_truncate", Params<4>{"length", "killwords", "end", "leeway"}, 0, 2);
  // The common case, a text already short enough, without the general operators.
  auto small_int = [](const Value* x, long long fallback) -> std::optional<long long> {
    if (x == nullptr || x->is_null()) return fallback;
    if (x->is_int()) return x->as_int().as_int64();
    return std::nullopt;
  };
  auto code_points = [](std::string_view t) {
    long long n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  if (v.is_text() && (p[2] == nullptr || p[2]->is_text()) &&
      (p[0] == nullptr || !p[0]->is_null())) {
    auto len = small_int(p[0], 255), leeway = small_int(p[3], 5);
    long long end_len = p[2] ? code_points(p[2]->as_text()) : 3;
    if (len && leeway && *len >= end_len && *leeway >= 0 && *len < (1LL << 40) &&
        *leeway < (1LL << 40) && code_points(v.as_text()) <= *len + *leeway) {
      return v;
    }
  }
  // Jinja2 works on the value as given: len(), slicing and + of whatever it is.
  Value len = p[0] ? *p[0] : Value(255);
  bool killwords = flag(p[1]);
  Value end = p[2] ? *p[2] : Value("...");
  Value leeway = p[3] && !p[3]->is_null() ? *p[3] : Value(5);
  check_defined(len);
  check_defined(leeway);
  Value end_len(static_cast<long long>(length(end)));
  if (!value::ops::ge(len, end_len)) {
    throw value::AssertionFailure("expected length >= " + end_len.str() + ", got " + len.str());
  }
  if (!value::ops::ge(leeway, Value(0))) {
    throw value::AssertionFailure("expected leeway >= 0, got " + leeway.str());
  }
  if (value::ops::le(Value(static_cast<long long>(length(v))), value::ops::add(len, leeway))) {
    return v;
  }
  check_defined(v);
  Value head = value::ops::slice(v, Value(), value::ops::sub(len, end_len), Value());
  if (killwords || !head.is_text()) return value::ops::add(head, end);
  const std::string_view h = head.as_text();
  size_t sp = h.rfind(' ');
  return value::ops::add(Value(sp == std::string::npos ? h : h.substr(0, sp)), end);
}

Value f_unique(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_unique", Params<2>{"case_sensitive", "attribute"}, 0, 2);
  AttrGetter get{attribute_parts(or_none(p[1])), !flag(p[0])};
  value::Set seen;
  List out;
  for (const Value& item : iterate(v)) {
    if (seen.insert(get(rt, item))) out.push_back(item);
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_upper(Runtime&, const Value& v, const Args& a) {
  a.bind("do_upper", Params<0>{}, 0, 1);
  return Value(value::text::upper(v.is_text() ? std::string_view(v.as_text()) : str(v)));
}

Value f_urlencode(Runtime&, const Value& v, const Args& a) {
  a.bind("do_urlencode", Params<0>{}, 0, 1);
  if (v.is_text() || v.is_number() || v.is_null() || is_undefined(v))
    return Value(url_quote(v, false));
  List pairs;
  if (v.is_dict()) {
    for (const auto& [k, x] : v.as_dict()) pairs.push_back(Value::tuple({k, x}));
  } else {
    pairs = iterate(v);
  }
  std::string out;
  for (const Value& pair : pairs) {
    List kv = unpack_pair(pair);
    if (!out.empty()) out += "&";
    out += url_quote(kv[0], true) + "=" + url_quote(kv[1], true);
  }
  return Value(std::move(out));
}

Value f_urlize(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_urlize",
                  Params<5>{"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"}, 0, 2);
  value::Set rel_parts;
  std::vector<std::string> rels;
  auto add_rel = [&](const std::string& s) {
    for (const Value& w : lib::split(s, Value(), -1, false)) rel_parts.insert(w);
  };
  if (p[3] && !p[3]->is_null()) add_rel(str(*p[3]));
  if (flag(p[1])) rel_parts.insert(Value("nofollow"));
  add_rel("noopener");
  List sorted = rel_parts.items();
  std::sort(sorted.begin(), sorted.end(),
            [](const Value& x, const Value& y) { return x.as_text() < y.as_text(); });
  std::string rel;
  for (const Value& r : sorted) rel += (rel.empty() ? "" : " ") + r.as_text();
  std::string target = p[2] && !p[2]->is_null() ? str(*p[2]) : "";
  List schemes;
  if (p[4] && !p[4]->is_null()) {
    for (const Value& s : iterate(*p[4])) {
      std::string t = str(s);
      // ^([\w.+-]{2,}:(/){0,2})$
      size_t colon = t.find(':');
      bool ok = colon != std::string::npos && colon >= 2;
      std::u32string head = value::utf8::decode(t.substr(0, ok ? colon : 0));
      ok = ok && std::all_of(head.begin(), head.end(), [](char32_t c) {
             return is_word_cp(c) || c == U'.' || c == U'+' || c == U'-';
           });
      std::string rest = ok ? t.substr(colon + 1) : "";
      ok = ok && rest.size() <= 2 && rest.find_first_not_of('/') == std::string::npos;
      if (!ok) throw FilterArgumentError(s.repr() + " is not a valid URI scheme prefix.");
      schemes.push_back(Value(t));
    }
  }
  return Value(urlize_text(str(v), or_none(p[0]), rel, target, schemes));
}

Value f_wordcount(Runtime&, const Value& v, const Args& a) {
  a.bind("do_wordcount", Params<0>{}, 0, 1);
  long long n = 0;
  bool in_word = false;
  for (char32_t c : value::utf8::decode(str(v))) {
    bool w = is_word_cp(c);
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

Value f_wordwrap(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_wordwrap",
                  Params<4>{"width", "break_long_words", "wrapstring", "break_on_hyphens"}, 0, 2);
  long long width = p[0] ? index_arg(*p[0]) : 79;
  std::string wrap = p[2] && !p[2]->is_null() ? str(*p[2]) : rt.options().newline_sequence;
  std::string out;
  bool first_line = true;
  check_defined(v);
  if (!v.is_text()) {
    throw value::Error("AttributeError",
                       "'" + v.type_name() + "' object has no attribute 'splitlines'");
  }
  const std::string_view text = v.as_text();
  for (auto line : value::text::split_lines(text)) {
    if (!first_line) out += wrap;
    first_line = false;
    bool first = true;
    for (const std::string& l :
         text_wrap(std::string(line), width, flag(p[1], true), flag(p[3], true))) {
      if (!first) out += wrap;
      first = false;
      out += l;
    }
  }
  return Value(std::move(out));
}

Value f_xmlattr(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_xmlattr", Params<1>{"autospace"}, 0, 2);
  check_defined(v);
  if (!v.is_dict()) {
    throw value::Error("AttributeError", "'" + v.type_name() + "' object has no attribute 'items'");
  }
  std::string rv;
  for (const auto& [k, x] : v.as_dict()) {
    if (x.is_null() || is_undefined(x)) continue;
    std::string key = str(k);
    for (char32_t c : value::utf8::decode(key)) {
      if (c == U'/' || c == U'>' || c == U'=' || (c < 128 && value::text::is_space(c))) {
        throw value::InvalidValue("Invalid character in attribute name: " + Value(key).repr());
      }
    }
    if (!rv.empty()) rv += " ";
    rv += html_escape(key) + "=\"" + html_escape(str(x)) + "\"";
  }
  if (flag(p[0], true) && !rv.empty()) rv = " " + rv;
  return Value(std::move(rv));
}

}  // namespace

const std::unordered_map<std::string, Filter>& builtin_filters() {
  static const std::unordered_map<std::string, Filter> filters = {
      {"abs", f_abs},
      {"attr", f_attr},
      {"batch", f_batch},
      {"capitalize", f_capitalize},
      {"center", f_center},
      {"count", f_length},
      {"d", f_default},
      {"default", f_default},
      {"dictsort", f_dictsort},
      {"e", f_escape},
      {"escape", f_escape},
      {"filesizeformat", f_filesizeformat},
      {"first", f_first},
      {"float", f_float},
      {"forceescape", f_forceescape},
      {"format", f_format},
      {"groupby", f_groupby},
      {"indent", f_indent},
      {"int", f_int},
      {"items", f_items},
      {"join", f_join},
      {"last", f_last},
      {"length", f_length},
      {"list", f_list},
      {"lower", f_lower},
      {"map", f_map},
      {"max", [](Runtime& rt, const Value& v,
                 const Args& a) { return min_or_max(rt, v, a, true, "do_max"); }},
      {"min", [](Runtime& rt, const Value& v,
                 const Args& a) { return min_or_max(rt, v, a, false, "do_min"); }},
      {"pprint", f_pprint},
      {"random", f_random},
      {"reject", [](Runtime& rt, const Value& v,
                    const Args& a) { return select_or_reject(rt, v, a, false, false); }},
      {"rejectattr", [](Runtime& rt, const Value& v,
                        const Args& a) { return select_or_reject(rt, v, a, false, true); }},
      {"replace", f_replace},
      {"reverse", f_reverse},
      {"round", f_round},
      {"safe", f_safe},
      {"select", [](Runtime& rt, const Value& v,
                    const Args& a) { return select_or_reject(rt, v, a, true, false); }},
      {"selectattr", [](Runtime& rt, const Value& v,
                        const Args& a) { return select_or_reject(rt, v, a, true, true); }},
      {"slice", f_slice},
      {"sort", f_sort},
      {"string", f_string},
      {"striptags", f_striptags},
      {"sum", f_sum},
      {"title", f_title},
      {"tojson", f_tojson},
      {"trim", f_trim},
      {"truncate", f_truncate},
      {"unique", f_unique},
      {"upper", f_upper},
      {"urlencode", f_urlencode},
      {"urlize", f_urlize},
      {"wordcount", f_wordcount},
      {"wordwrap", f_wordwrap},
      {"xmlattr", f_xmlattr},
  };
  return filters;
}

}  // namespace jinja
