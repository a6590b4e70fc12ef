/*
 * Keeps keyword values in a flat vector that lookups scan from the front, so each costs time
 * linear in the number of names. set() goes through find() first, which keeps a name from
 * appearing twice, while from_dict() appends directly and relies on its source for that. Pointers
 * handed out by find() go stale once set() appends or erase() removes an entry.
 */
#include "zelq_engine/kwargs.hpp"

namespace zelq_engine {

Kwargs::Kwargs(std::initializer_list<Entry> entries) {
  for (const auto& [name, v] : entries) set(name, v);
}

Kwargs Kwargs::from_dict(const value::Dict& d) {
  Kwargs out;
  out.entries_.reserve(d.size());
  for (const auto& [k, v] : d) {
    // The throw leaves nothing half filled for the caller, since the entries gathered so far live
    // in the local out.
    if (!k.is_text()) throw value::TypeError("keywords must be strings, not " + k.type_name());
    out.entries_.emplace_back(k.as_text(), v);  // a dict's text keys are distinct already
  }
  return out;
}

value::Dict Kwargs::to_dict() const {
  value::Dict d;
  for (const auto& [name, v] : entries_) d.set(value::Value(name), v);
  return d;
}

const value::Value* Kwargs::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

value::Value* Kwargs::find(std::string_view name) {
  for (auto& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

value::Value Kwargs::get(std::string_view name, const value::Value& fallback) const {
  const value::Value* v = find(name);
  return v != nullptr ? *v : fallback;
}

void Kwargs::set(std::string name, value::Value v) {
  if (value::Value* slot = find(name)) {
    *slot = std::move(v);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(v));
}

bool Kwargs::erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const Kwargs& a, const Kwargs& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  // Position by position: {a: 1, b: 2} and {b: 2, a: 1} differ.
  for (size_t i = 0; i < a.entries_.size(); ++i) {
    if (a.entries_[i].first != b.entries_[i].first ||
        !(a.entries_[i].second == b.entries_[i].second)) {
      return false;
    }
  }
  return true;
}

}  // namespace zelq_engine
