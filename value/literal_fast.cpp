// The literal reader's fast path: pure data read straight into values, without tokens or parse
// nodes. Anything else it leaves to the tokenizer and the full grammar.
#include "value/detail/literal_reader.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace value::detail::literal {

// Succeeds only when the whole source is read, and `out` is assigned only then. On false, p_,
// pending_ and tok_ may be left half way, so read() starts run() on a new Reader.
bool Reader::fast(Value& out) {
  try {
    Value first = fast_value(0);
    if (gave_up_) return false;
    fast_space(false);
    // A comma outside brackets makes a tuple: "1," gives one item and "1, 2" gives two.
    if (cur() == ',') {
      List items;
      items.push_back(std::move(first));
      while (cur() == ',') {
        ++p_;
        fast_space(false);
        if (fast_at_end()) break;
        items.push_back(fast_value(0));
        if (gave_up_) return false;
        fast_space(false);
      }
      first = Value::tuple(std::move(items));
    }
    if (!fast_at_end()) return false;
    out = std::move(first);
    return true;
  } catch (const Error&) {
    // The error is dropped because it may not be the one to report: an unhashable key here loses
    // to a syntax error further on, which only run() finds.
    return false;
  }
}

// A newline counts as space only inside brackets; outside them it ends the expression, so it is
// left for fast_at_end.
void Reader::fast_space_rest(bool in_brackets) {
  for (;;) {
    int c = cur();
    if (c == ' ' || c == '\t' || c == '\f') {
      ++p_;
    } else if (in_brackets && c == '\n') {
      ++p_;
    } else if (in_brackets && c == '#') {
      p_ = skip_comment(p_);
    } else {
      return;
    }
  }
}

// Looks ahead without moving p_. "1 # x" is at its end after the 1, but "1\n# x" is not, since a
// comment is looked for only before the newlines; that text goes to run().
bool Reader::fast_at_end() const {
  size_t i = p_;
  if (i < n_ && s_[i] == '#') i = skip_comment(i);
  while (i < n_ && s_[i] == '\n') ++i;
  return i == n_;
}

// Reads one value starting at p_ and leaves p_ just past it. `level` is the number of brackets
// already open. After each call gave_up_ must be checked before the result is used, since giving
// up also returns a Value.
Value Reader::fast_value(int level) {
  int c = cur();
  switch (c) {
    case '[': {
      if (level >= kMaxParens) return give_up();
      ++p_;
      List items;
      fast_space(true);
      while (cur() != ']') {
        items.push_back(fast_value(level + 1));
        if (gave_up_) return Value();
        fast_space(true);
        if (cur() == ',') {
          ++p_;
          fast_space(true);
        } else if (cur() != ']') {
          return give_up();
        }
      }
      ++p_;
      return Value(std::move(items));
    }
    case '(': {
      if (level >= kMaxParens) return give_up();
      ++p_;
      fast_space(true);
      if (cur() == ')') {
        ++p_;
        return Value::tuple({});
      }
      Value first = fast_value(level + 1);
      if (gave_up_) return Value();
      fast_space(true);
      if (cur() == ')') {  // only parenthesised
        ++p_;
        return first;
      }
      if (cur() != ',') return give_up();
      List items;
      items.push_back(std::move(first));
      while (cur() == ',') {
        ++p_;
        fast_space(true);
        if (cur() == ')') break;
        items.push_back(fast_value(level + 1));
        if (gave_up_) return Value();
        fast_space(true);
      }
      if (cur() != ')') return give_up();
      ++p_;
      return Value::tuple(std::move(items));
    }
    case '{': {
      if (level >= kMaxParens) return give_up();
      ++p_;
      fast_space(true);
      if (cur() == '}') {
        ++p_;
        return Value(Dict{});
      }
      // The first item is read before it is known whether this is a dict or a set; the ':' after
      // it decides.
      Value key = fast_key(level + 1);
      if (gave_up_) return Value();
      fast_space(true);
      // `base` is an index, not a pointer, because nested dicts can grow pending_ and move it. In
      // {1: 2, 3: {4: 5}} the inner dict starts at base 1, takes its one entry and shrinks the
      // stack back to 1 before the outer dict pushes its second.
      if (cur() == ':') {
        // The entries gather on a stack shared by all open dicts, so that each dict is built
        // with its final size in one go.
        const size_t base = pending_.size();
        for (;;) {  // at the ':' after a key
          ++p_;
          fast_space(true);
          Value v = fast_value(level + 1);
          if (gave_up_) return Value();
          pending_.emplace_back(std::move(key), std::move(v));
          fast_space(true);
          if (cur() != ',') break;
          ++p_;
          fast_space(true);
          if (cur() == '}') break;
          key = fast_key(level + 1);
          if (gave_up_) return Value();
          fast_space(true);
          if (cur() != ':') return give_up();
        }
        if (cur() != '}') return give_up();
        ++p_;
        Dict d = Dict::from_entries(pending_.data() + base, pending_.data() + pending_.size());
        pending_.resize(base);
        return Value(std::move(d));
      }
      Set set;
      set.insert(std::move(key));
      while (cur() == ',') {
        ++p_;
        fast_space(true);
        if (cur() == '}') break;
        set.insert(fast_value(level + 1));
        if (gave_up_) return Value();
        fast_space(true);
      }
      if (cur() != '}') return give_up();
      ++p_;
      return Value(std::move(set));
    }
    case '-':
    case '+': {
      ++p_;
      fast_space(level > 0);
      int d = cur();
      // Only a single sign directly on a number is taken; "--1" and "-True" are left to the full
      // grammar.
      if (!(is_digit(d) || (d == '.' && is_digit(at(p_ + 1))))) return give_up();
      Value n = fast_number();
      if (gave_up_) return Value();
      if (c == '-') return n.is_int() ? Value(-n.as_int()) : Value(-n.as_float());
      return n;
    }
    case '\'':
    case '"':
      return fast_string(p_, false, false, level);
    default:
      break;
  }
  if (is_digit(c) || (c == '.' && is_digit(at(p_ + 1)))) return fast_number();
  if (c < 0 || !ident_start(c) || c >= 0x80) return give_up();
  size_t b = p_;
  while (p_ < n_ && ident_char(static_cast<unsigned char>(s_[p_]))) ++p_;
  std::string_view word = s_.substr(b, p_ - b);
  int q = cur();
  if (q == '\'' || q == '"') {
    bool raw = false, bytes = false;
    for (char w : word) {
      // Setting bit 0x20 lowers an ASCII letter, so "Rb" and "bR" both pass, while "rr" and "ur"
      // give up.
      char lw = static_cast<char>(w | 0x20);
      if (lw == 'r' && !raw) {
        raw = true;
      } else if (lw == 'b' && !bytes) {
        bytes = true;
      } else if (!(lw == 'u' && word.size() == 1)) {
        return give_up();  // f-strings and other prefixes
      }
    }
    return fast_string(p_, raw, bytes, level);
  }
  if (word == "True") return Value(true);
  if (word == "False") return Value(false);
  if (word == "None") return Value();
  return give_up();
}

// Callers have checked for a digit, or a point and a digit, so from_chars cannot meet "inf" or a
// sign here.
Value Reader::fast_number() {
  // A plain float (digits, point, exponent) that from_chars reads whole; the rest goes to
  // the tokenizer.
  const char* b = s_.data() + p_;
  const char* e = s_.data() + n_;
  double d = 0;
  auto [ptr, ec] = std::from_chars(b, e, d);
  if (ec == std::errc() && ptr > b &&
      std::find_if(b, ptr, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) != ptr) {
    int after = ptr < e ? static_cast<unsigned char>(*ptr) : -1;
    // A number that goes on is not finished: from "1.5_0" from_chars takes 1.5 and stops at the
    // '_', so lex_number must read it all.
    if (after != '.' && !(after >= 0 && ident_char(after))) {
      p_ = static_cast<size_t>(ptr - s_.data());
      return Value(d);
    }
  }
  tok_.pos = here();
  lex_number();
  if (tok_.num_flags & kImag) return give_up();
  return std::move(tok_.num);
}

// p_ must be at the opening quote, past any prefix, as plain_text starts from there. Bytes skip
// that shortcut because it yields text only.
Value Reader::fast_string(size_t quote_at, bool raw, bool bytes, int level) {
  std::string_view plain;
  if (!bytes && plain_text(plain)) {
    if (adjacent_literal(level)) return give_up();
    return Value(std::string(plain));
  }
  tok_.pos = here();
  lex_string(quote_at, raw, bytes, false);
  if (tok_.surrogate) return give_up();
  if (adjacent_literal(level)) return give_up();
  return bytes ? Value::bytes(std::move(tok_.text)) : Value(std::move(tok_.text));
}

// Moves p_ past the closing quote only on success; on false the callers read the same string again
// from its start.
bool Reader::plain_text(std::string_view& out) {
  const char quote = s_[p_];
  const size_t b = p_ + 1;
  const size_t j = plain_run(b, quote, false);
  // An empty text may be the start of a triple-quoted one: lex_string tells them apart.
  if (j == b || j >= n_ || s_[j] != quote) return false;
  out = s_.substr(b, j - b);
  p_ = j + 1;
  return true;
}

// Tells whether another string follows, with or without a prefix, as in 'a' rb'b', since joining
// them is left to the full grammar. p_ is put back before returning.
bool Reader::adjacent_literal(int level) {
  int c = cur();
  if (c == ',' || c == ':' || c == ']' || c == '}' || c == ')' || c < 0) return false;
  size_t after = p_;
  fast_space(level > 0);
  size_t q = p_;
  while (q < n_ && ident_char(static_cast<unsigned char>(s_[q]))) ++q;
  p_ = after;
  return q < n_ && (s_[q] == '\'' || s_[q] == '"');
}

Value Reader::fast_key(int level) {
  int c = cur();
  std::string_view plain;
  if ((c != '\'' && c != '"') || !plain_text(plain)) return fast_value(level);
  if (adjacent_literal(level)) return give_up();
  const uint32_t h = detail::text_hash(plain);
  // Each slot holds the last key that fell into it, so the text must be compared too: different
  // keys can share a slot. A key repeated across many dicts is then copied from the slot instead
  // of being built again.
  Value& slot = key_memo_[h % kKeyMemo];
  if (!slot.is_text() || slot.as_text() != plain) {
    slot = detail::text_with_hash(std::string(plain), h);
  }
  return slot;
}

}  // namespace value::detail::literal
