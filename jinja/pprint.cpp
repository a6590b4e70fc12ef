// The pprint filter: Python's pprint.pformat with its defaults (width 80; dicts and sets
// sorted, with pprint's fallback for unorderable mixtures; long texts split into pieces).
#include <algorithm>
#include <string>
#include <vector>

#include "jinja/detail/filters.hpp"
#include "value/ops.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja::lib {

namespace {

// repr with dict keys sorted, as pprint's safe repr prints nested containers.
std::string sorted_repr(const Value& v, int depth);

// Takes the list by value, so the caller's order is untouched. Only a TypeError from the
// comparison leads to the fallback; other exceptions pass through.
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
  // Keys are sorted alone and values fetched afterwards, so two values are never compared and may
  // be of types that have no order. Each k was copied from d itself, which is why the result of
  // find is dereferenced without a test.
  for (const Value& k : keys) out.push_back(Value::tuple({k, *d.find(k)}));
  return out;
}

std::string sorted_repr(const Value& v, int depth) {
  // The depth limit also ends the recursion for a container that holds itself.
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
    // A one-item tuple keeps its trailing comma, as in (1,); without it the text would read as a
    // parenthesised value.
    if (v.is_tuple() && items.size() == 1) out += ",";
    return out + (v.is_list() ? "]" : ")");
  }
  // An empty set falls through to its own repr, since "{}" would read as an empty dict.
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

  // Appends v to out on one line if it fits, else one item per line. indent is the column where v
  // starts, and allowance the columns that must stay free after it for closing brackets or a
  // comma. With both 0, an 80-column repr stays whole and an 81-column one is broken up. A value
  // with no way to split, such as a long number, is written whole even when too wide.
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
        // The end is worked out first because its width joins the allowance: ",)" reserves two
        // columns, "]" one.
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
      // The value starts after the key and ": ". At indent 1 a key printed as 'ab' takes 4
      // columns, so its value starts at 1 + 4 + 2 = 7. An item before the last reserves one column
      // for its comma; the last reserves room for the enclosing brackets.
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
    // Level 1 means the text is the whole value being printed, as format passes its level plus
    // one. Such a text gets parentheses, which take one column on each side.
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    long long max_width1 = kWidth - indent, max_width = max_width1;
    std::string rep;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line(lines[i]);
      rep = Value(line).repr();
      // Only the last line has closing brackets behind it. For a top-level text the limit is 79
      // columns, and 78 on the last line.
      if (i + 1 == lines.size()) max_width1 -= allowance;
      if (width_of(rep) <= max_width1) {
        chunks.push_back(rep);
        continue;
      }
      // Alternating runs of non-space then space, as re.findall(r'\S*\s*').
      std::vector<std::string> parts;
      std::u32string t = value::utf8::decode(line);
      size_t p = 0;
      // Each pass takes at least one character, so the loop ends, and the parts joined give the
      // line back. " a b" becomes " ", "a " and "b".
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
        // The repr is measured, not the raw text, because quotes and escapes take columns too.
        if (width_of(Value(candidate).repr()) > max_width2) {
          if (!current.empty()) chunks.push_back(Value(current).repr());
          // A part too wide by itself still becomes a chunk of its own; words are not cut.
          current = parts[j];
        } else {
          current = candidate;
        }
      }
      if (!current.empty()) chunks.push_back(Value(current).repr());
    }
    // Each line gives at least one chunk, so a single chunk means a single line, and rep still
    // holds its whole repr.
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

}  // namespace

Value f_pprint(Runtime&, const Value& v, const Args& a) {
  a.bind("do_pprint", Params<0>{}, 0, 1);
  PrettyPrinter pp;
  // Starting at level 0 is what lets format_text recognise a top-level text.
  pp.format(v, 0, 0, 0);
  return Value(pp.out);
}

}  // namespace jinja::lib
