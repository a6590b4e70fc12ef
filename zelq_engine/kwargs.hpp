// Kwargs: keyword values, name to Value in insertion order. Presence decides, never the value:
// a name bound to null is "given" (the record constructors tell given keys apart this way).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/value.hpp"

namespace zelq_engine {

class Kwargs {
 public:
  using Entry = std::pair<std::string, value::Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Kwargs() = default;
  // A repeated name keeps its first place and takes the last value, as a dict literal does.
  Kwargs(std::initializer_list<Entry> entries);
  // The entries of a dict; TypeError for a key that is not a text.
  static Kwargs from_dict(const value::Dict& d);
  value::Dict to_dict() const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool has(std::string_view name) const { return find(name) != nullptr; }
  const value::Value* find(std::string_view name) const;
  value::Value* find(std::string_view name);
  // The value bound to `name`, or `fallback` when the name is not given.
  value::Value get(std::string_view name, const value::Value& fallback = {}) const;
  // Binds `name`; a name given already keeps its place.
  void set(std::string name, value::Value v);
  bool erase(std::string_view name);

  friend bool operator==(const Kwargs& a, const Kwargs& b);  // same names, order included

 private:
  std::vector<Entry> entries_;
};

}  // namespace zelq_engine
