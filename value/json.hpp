// JSON as Python's json module reads and writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "value/value.hpp"

namespace value::json {

enum class Style {
  Compact,         // json.dumps(v): ", " and ": ", non-ASCII escaped
  Indent2,         // json.dumps(v, indent=2): non-ASCII escaped
  Indent2Unicode,  // json.dumps(v, indent=2, ensure_ascii=False)
};

struct DumpOptions {
  Style style = Style::Compact;
  bool sort_keys = false;
  // json.dumps' indent as the text of one level (indent=n is n spaces; "" still breaks lines).
  // When set it replaces the style's layout; ensure_ascii stays the style's.
  std::optional<std::string> indent = std::nullopt;
};

// json.dumps: insertion order, Python's float text, NaN/Infinity/-Infinity, keys converted as
// Python converts them; tuples as arrays; sets, bytes and objects a TypeError.
std::string dump(const Value& v, Style style = Style::Compact);
std::string dump(const Value& v, const DumpOptions& options);

// json.loads: accepts exactly what Python accepts; InvalidValue (python name
// "JSONDecodeError") with Python's message and position ("... line 1 column 5 (char 4)").
Value parse(std::string_view text);

}  // namespace value::json
