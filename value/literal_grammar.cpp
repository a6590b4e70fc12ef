// The literal reader's grammar: the whole of Python's expression grammar by recursive descent,
// building values for the literal parts and recording the first conversion problem of each subtree.
#include "value/detail/literal_reader.hpp"

#include <string>
#include <utility>

namespace value::detail::literal {

// Walks the token stream by recursive descent and returns a Node per expression, holding either a
// value or the number of a recorded issue. Control runs from expression through binary, factor and
// primary to atom, and comes back to expression inside brackets, so nesting in the text becomes
// recursion here. Grammar errors go to syntax_error and end the read, while forms that are valid
// Python but no literal are parsed to their end and marked with fail, so a later grammar error is
// still found. The add_ methods carry the first fail or cant of the children up to the container.
// The methods share tok_, and next() overwrites it, so whatever is needed from a token is taken
// before advancing.
void Reader::add_item(Node& parent, List& items, Node&& child) {
  if (parent.fail >= 0) return;
  if (child.fail >= 0) {
    parent.fail = child.fail;
    // With fail set no tuple or list will be built from these values, so they are released at
    // once; the test at the top then turns away later children.
    items.clear();
    return;
  }
  // A cant issue does not stop collecting, and the first one stays: (1j, ...) keeps the complex
  // number's issue, not the one for the ellipsis.
  if (child.cant >= 0 && parent.cant < 0) parent.cant = child.cant;
  items.push_back(std::move(child.v));
}

// Set insertion is where an unhashable member shows up, as a TypeError. It becomes an issue at the
// member's own position, so parsing goes on and the rest of the text is still checked for grammar
// errors.
void Reader::add_member(Node& parent, Set& set, Node&& child) {
  if (parent.fail >= 0) return;
  if (child.fail >= 0) {
    parent.fail = child.fail;
    return;
  }
  if (child.cant >= 0 && parent.cant < 0) parent.cant = child.cant;
  try {
    set.insert(std::move(child.v));
  } catch (const TypeError& e) {
    parent.fail = issue(Problem::Unhashable, child.pos, e.what());
  }
}

// The key's issue goes before the value's, following reading order. A failed value also keeps the
// key from being inserted, so {[]: x} reports the name x and not the unhashable list.
void Reader::add_pair(Node& parent, Dict& dict, Node&& key, Node&& val) {
  if (parent.fail >= 0) return;
  if (key.fail >= 0 || val.fail >= 0) {
    parent.fail = key.fail >= 0 ? key.fail : val.fail;
    return;
  }
  if (key.cant >= 0 && parent.cant < 0) parent.cant = key.cant;
  if (val.cant >= 0 && parent.cant < 0) parent.cant = val.cant;
  try {
    dict.set(std::move(key.v), std::move(val.v));
  } catch (const TypeError& e) {
    parent.fail = issue(Problem::Unhashable, key.pos, e.what());
  }
}

// Reads a tuple without parentheses when a comma follows the first expression. A comma with no
// expression after it ends the loop, so "1," gives a tuple of one.
Node Reader::expressions() {
  Node first = expression();
  if (!is_op(",")) return first;
  // The tuple begins at first.start, which for "(1), 2" is the opening parenthesis, whereas
  // first.pos would be the 1 inside it.
  Node n = at_node(first.start);
  n.what = "a tuple";
  List items;
  add_item(n, items, std::move(first));
  while (is_op(",")) {
    next();
    if (!starts_expression()) break;
    add_item(n, items, expression());
  }
  if (n.fail < 0) n.v = Value::tuple(std::move(items));
  return n;
}

// True when no operator, trailer or "if" can follow, so constant_first may return at once. A false
// answer costs time but not correctness: the full chain hands the node back unchanged when it
// finds nothing to apply.
bool Reader::at_element_end() const {
  if (tok_.type == T::Newline || tok_.type == T::End) return true;
  if (tok_.type != T::Op) return false;
  switch (tok_.op) {
    case ',':
    case ')':
    case ']':
    case '}':
    case ':':
      return true;
    default:
      return false;
  }
}

bool Reader::at_constant() const {
  return tok_.type == T::Number || (tok_.type == T::String && !tok_.fstring) ||
         (tok_.type == T::Name &&
          (tok_.kw == Kw::True || tok_.kw == Kw::False || tok_.kw == Kw::None));
}

// Shortcut for the elements that fill most plain literals: the constant is read directly instead
// of through every precedence level. If something does follow, the tail methods run in the order
// of the full descent, tightest binding first, so "1 + 2j" still reaches arith.
Node Reader::constant_first() {
  Node a = atom();
  if (!at_element_end()) a = conditional(binary_rest(power_rest(primary_rest(std::move(a))), 1));
  return a;
}

// A lambda is accepted here and not as an operand: in "1 + lambda: 0" the keyword gets as far as
// atom, which raises a syntax error.
Node Reader::expression() {
  Guard g(this);
  if (is_kw(Kw::Lambda)) return lambdef();
  if (at_constant()) return constant_first();
  return conditional(binary(1));
}

// The condition is read with binary(1), which takes no nested conditional, while the else branch
// takes a whole expression, so "a if b else c if d else e" groups to the right. Issues within the
// three parts give way to one for the whole expression.
Node Reader::conditional(Node d) {
  if (is_kw(Kw::If)) {
    next();
    binary(1);
    if (!is_kw(Kw::Else)) syntax_error(tok_.pos, "expected 'else' after 'if' expression");
    next();
    expression();
    return malformed(d.start, d.start, "a conditional expression");
  }
  return d;
}

// Checks the parameter list and the body but keeps nothing from them. The flags enforce order:
// bare_star stays set until a name follows the "*", and a "*" lifts the rule on defaults. So
// "lambda a=1, b: 0" is an error while "lambda a=1, *, b: 0" is accepted.
Node Reader::lambdef() {
  Pos at = tok_.pos;
  next();
  bool star = false, dstar = false, seen_default = false, bare_star = false;
  while (!is_op(":")) {
    if (dstar) syntax_error(tok_.pos, "arguments cannot follow var-keyword argument");
    if (is_op("*")) {
      if (star) syntax_error(tok_.pos, "* argument may appear only once");
      star = true;
      next();
      if (tok_.type == T::Name && tok_.kw == Kw::NotKeyword) {
        next();
      } else {
        bare_star = true;
      }
    } else if (is_op("**")) {
      if (bare_star) syntax_error(tok_.pos, "named arguments must follow bare *");
      next();
      expect_name();
      dstar = true;
    } else if (is_op("/")) {
      next();
    } else {
      expect_name();
      bare_star = false;
      if (is_op("=")) {
        next();
        expression();
        seen_default = true;
      } else if (seen_default && !star) {
        syntax_error(tok_.pos, "non-default argument follows default argument");
      }
    }
    if (!is_op(",")) break;
    next();
  }
  if (bare_star) syntax_error(tok_.pos, "named arguments must follow bare *");
  expect(":");
  expression();
  return malformed(at, at, "a lambda");
}

// Gives the binding strength of a binary operator, higher binding tighter, and 0 for a token that
// is none. Level 3 is missing because it belongs to the prefix "not", handled in binary. "**" is
// missing because power_rest takes it.
int Reader::binary_prec(const Token& t) {
  if (t.type == T::Name) {
    switch (t.kw) {
      case Kw::Or:
        return 1;
      case Kw::And:
        return 2;
      case Kw::Not:
      case Kw::In:
      case Kw::Is:
        return 4;
      default:
        return 0;
    }
  }
  if (t.type != T::Op) return 0;
  switch (t.op) {
    case '<':
    case '>':
    case op("=="):
    case op("!="):
    case op("<="):
    case op(">="):
      return 4;
    case '|':
      return 5;
    case '^':
      return 6;
    case '&':
      return 7;
    case op("<<"):
    case op(">>"):
      return 8;
    case '+':
    case '-':
      return 9;
    case '*':
    case '/':
    case op("//"):
    case '%':
    case '@':
      return 10;
    default:
      return 0;
  }
}

// Reads an expression whose operators have level min or higher. The prefix "not" is taken when min
// is at most 3, so "not a == b" negates the whole comparison, while "1 == not 2" asks for level 5
// on the right and ends in a syntax error.
Node Reader::binary(int min) {
  Guard g(this);
  Node lhs;
  if (min <= 3 && is_kw(Kw::Not)) {
    Pos at = tok_.pos;
    next();
    binary(3);
    lhs = malformed(at, at, "a 'not' expression");
  } else {
    lhs = factor();
  }
  return binary_rest(std::move(lhs), min);
}

// Precedence climbing: the right operand is read one level tighter, so equal operators group to
// the left. In "1 + 2 * 3" the "+" has level 9 and calls binary(10), which takes "2 * 3". In "1 -
// 2 - 3" that call stops at the second "-", and the loop picks it up.
Node Reader::binary_rest(Node lhs, int min) {
  for (;;) {
    int p = binary_prec(tok_);
    if (p == 0 || p < min) return lhs;
    // Must be noted before next() replaces the operator token.
    bool sum = is_op("+") || is_op("-");
    // After an operand "not" can only begin "not in". The "in" is left in place for the shared
    // next() below to consume.
    if (is_kw(Kw::Not)) {
      next();
      if (!is_kw(Kw::In)) syntax_error(tok_.pos, "invalid syntax");
    } else if (is_kw(Kw::Is)) {
      next();
      if (is_kw(Kw::Not)) next();
      binary(p + 1);
      lhs = malformed(lhs.start, lhs.start, "a comparison");
      continue;
    }
    next();
    Node rhs = binary(p + 1);
    if (sum) {
      lhs = arith(std::move(lhs), std::move(rhs));
    } else {
      const char* what = p == 1 || p == 2 ? "a boolean operation"
                         : p == 4         ? "a comparison"
                                          : "an arithmetic operation";
      lhs = malformed(lhs.start, lhs.start, what);
    }
  }
}

// The one sum a literal may hold is a complex number: a real part, signed or not, and then an
// unsigned imaginary part. "-1 + 2j" gets a cant issue, "1 + 2" is malformed, and "1 + -2j" is
// refused at its right operand because a signed value has no kNum.
Node Reader::arith(Node&& l, Node&& r) {
  Node n = at_node(l.start);
  n.what = "an arithmetic operation";
  if (!(l.flags & (kNum | kSigned))) {
    // A signed operand that has already failed passes its own issue on, so "-x + 1" points at the
    // x.
    n.fail = (l.flags & kUnarySign) && l.fail >= 0 ? l.fail : refuse(l);
    return n;
  }
  if (!(r.flags & kNum)) {
    n.fail = refuse(r);
    return n;
  }
  if ((l.flags & kReal) && (r.flags & kImag)) {
    n.cant = issue(Problem::Complex, n.pos);
    // kNum stays off, so a finished complex number can be neither signed nor extended: "1 + 2j +
    // 3j" is refused on its left side.
    n.flags = kImag;
    n.what = "a complex number";
    return n;
  }
  n.fail = issue(Problem::Malformed, n.pos, n.what);
  return n;
}

// The sign covers everything power() reads, so "-2 ** 2" is a sign before a power, as in Python,
// and is refused because a power carries no kNum.
Node Reader::factor() {
  if (!(is_op("+") || is_op("-") || is_op("~"))) return power();
  Guard g(this);
  Pos at = tok_.pos;
  uint32_t o = tok_.op;
  next();
  Node x = factor();
  Node n = at_node(at);
  if (o == '~') {
    n.what = "a '~' expression";
    n.fail = issue(Problem::Malformed, at, n.what);
    return n;
  }
  n.what = "a signed value";
  n.flags = kUnarySign;
  if (!(x.flags & kNum)) {
    n.fail = refuse(x);
    return n;
  }
  // kSigned is set without kNum. That permits one sign: in "--1" the outer call sees an operand
  // without kNum and refuses it.
  n.flags |= kSigned | (x.flags & (kReal | kImag));
  // An imaginary operand has no value to negate, just its recorded issue.
  if (x.flags & kImag) {
    n.cant = x.cant;
    return n;
  }
  if (o == '-') {
    n.v = x.v.is_int() ? Value(-x.v.as_int()) : Value(-x.v.as_float());
  } else {
    n.v = std::move(x.v);
  }
  return n;
}

Node Reader::power() {
  Node b;
  if (is_kw(Kw::Await)) {
    Pos at = tok_.pos;
    next();
    primary();
    b = malformed(at, at, "an await expression");
  } else {
    b = primary();
  }
  return power_rest(std::move(b));
}

// The right side goes through factor, which allows a sign, as in "2 ** -1", and comes back here
// for another "**", so chains group to the right.
Node Reader::power_rest(Node b) {
  if (is_op("**")) {
    Guard g(this);
    next();
    factor();
    return malformed(b.start, b.start, "an arithmetic operation");
  }
  return b;
}

Node Reader::primary() {
  return primary_rest(atom());
}

// Applies attributes, calls and subscripts from left to right, each replacing the node so far. All
// of them give a malformed node except the call set(), Python's way to write an empty set, which
// becomes a value.
Node Reader::primary_rest(Node a) {
  for (;;) {
    if (is_op(".")) {
      next();
      expect_name();
      Pos s = a.start;
      a = malformed(s, s, "an attribute");
      a.flags = kTarget;
    } else if (is_op("(")) {
      next();
      bool empty = is_op(")");
      // Has to be decided before call_args consumes the ")". With an argument, as in set([1]), the
      // call is malformed like other calls.
      bool set_call = (a.flags & kSetName) && empty;
      call_args();
      Pos s = a.start;
      if (set_call) {
        a = at_node(s);
        a.v = Value(Set{});
        a.what = "a set";
      } else {
        a = malformed(s, s, "a call");
      }
    } else if (is_op("[")) {
      next();
      subscript();
      expect("]");
      Pos s = a.start;
      a = malformed(s, s, "a subscript");
      // Marks the node as something target() may accept as a loop variable. A call gets no such
      // mark, so "for f() in x" is rejected.
      a.flags = kTarget;
    } else {
      return a;
    }
  }
}

// Enforces Python's argument order: no plain argument after a keyword or "**", and no "*" after
// "**".
void Reader::call_args() {  // after '('; consumes ')'
  bool keyword = false, kw_unpack = false;
  int count = 0;
  while (!is_op(")")) {
    if (is_op("*")) {
      next();
      expression();
      if (kw_unpack) {
        syntax_error(tok_.pos, "iterable argument unpacking follows keyword argument unpacking");
      }
    } else if (is_op("**")) {
      next();
      expression();
      kw_unpack = true;
    } else {
      Pos at = tok_.pos;
      // Whether this is a keyword argument is known only once "=" follows, so the name is read as
      // an expression first. kBareName then shows it was a plain name, which f(a.b=1) and f((a)=1)
      // are not.
      Node e = expression();
      if (is_op("=")) {
        if (!(e.flags & kBareName)) {
          syntax_error(at, "expression cannot contain assignment, perhaps you meant \"==\"?");
        }
        next();
        expression();
        keyword = true;
      } else {
        if (is_op(":=")) {
          if (!(e.flags & kBareName)) syntax_error(at, "cannot use assignment expressions here");
          next();
          expression();
        } else if (is_kw(Kw::For) || is_kw(Kw::Async)) {
          comprehension();
          // A generator without parentheses must be the sole argument: count tells of an earlier
          // one, and a token other than ")" means something follows.
          if (count > 0 || !is_op(")"))
            syntax_error(at, "Generator expression must be parenthesized");
        }
        if (kw_unpack) syntax_error(at, "positional argument follows keyword argument unpacking");
        if (keyword) syntax_error(at, "positional argument follows keyword argument");
      }
    }
    ++count;
    if (!is_op(",")) break;
    next();
  }
  expect(")");
}

// Leaves the "]" to the caller. Every part of a slice may be absent, so "[:]", "[1:]" and "[::2]"
// pass, and a bound is read just when the token can start one. Nothing is returned because a
// subscript is never a literal.
void Reader::subscript() {  // after '['
  if (is_op("]")) syntax_error(tok_.pos, "invalid syntax");
  for (;;) {
    if (is_op("*")) {
      next();
      binary(5);
    } else {
      if (!is_op(":")) named_expression();
      if (is_op(":")) {
        next();
        if (starts_expression()) expression();
        if (is_op(":")) {
          next();
          if (starts_expression()) expression();
        }
      }
    }
    if (!is_op(",")) return;
    next();
    if (is_op("]")) return;
  }
}

// The target of ":=" must be a bare name. In "(x) := 1" the parentheses have cleared kBareName, so
// it is a syntax error.
Node Reader::named_expression() {
  Node e = expression();
  if (is_op(":=")) {
    if (!(e.flags & kBareName)) syntax_error(e.start, "cannot use assignment expressions here");
    next();
    expression();
    return malformed(e.start, e.start, "an assignment expression");
  }
  return e;
}

// A starred element is legal grammar in a display but has no literal value, so it comes back
// malformed. kStarred lets callers turn it into a syntax error where Python forbids it, as in
// (*a), in a comprehension or as a dict key.
Node Reader::star_named_expression() {
  if (at_constant()) return constant_first();
  if (is_op("*")) {
    Pos at = tok_.pos;
    next();
    // Level 5 leaves out comparisons, "not" and the boolean operators: after "*a" the "or" of "*a
    // or b" is not consumed.
    binary(5);
    Node n = malformed(at, at, "a starred expression");
    n.flags = kStarred;
    return n;
  }
  return named_expression();
}

// Consumes every for clause with its filters, up to the closing bracket, which the caller checks.
// Iterables and filters use binary(1), not expression, because a following "if" opens a filter
// here; expression would take it for a conditional and demand an "else".
void Reader::comprehension() {
  while (is_kw(Kw::For) || is_kw(Kw::Async)) {
    if (is_kw(Kw::Async)) {
      next();
      if (!is_kw(Kw::For)) syntax_error(tok_.pos, "invalid syntax");
    }
    next();
    targets(0);
    if (!is_kw(Kw::In)) syntax_error(tok_.pos, "invalid syntax");
    next();
    binary(1);
    while (is_kw(Kw::If)) {
      next();
      binary(1);
    }
  }
}

// Reads a comma-separated target list. close is the bracket that ends it, or 0 for the list of a
// for clause, which ends at "in". It is needed to recognise a trailing comma, as in "for x, in y".
void Reader::targets(uint32_t close) {
  for (;;) {
    target();
    if (!is_op(",")) return;
    next();
    if ((close == 0 && is_kw(Kw::In)) || (close != 0 && is_op(Op(close)))) return;
  }
}

void Reader::target() {
  Guard g(this);
  if (is_op("*")) {
    next();
    return target();
  }
  if (is_op("(") || is_op("[")) {
    uint32_t close = is_op("(") ? ')' : ']';
    next();
    if (!is_op(Op(close))) targets(close);
    if (!is_op(Op(close))) syntax_error(tok_.pos, "invalid syntax");
    next();
    return;
  }
  Pos at = tok_.pos;
  // primary stops before operators. A wider call would read the "in" of "for x in y" as a
  // comparison and swallow it.
  Node t = primary();
  if (!(t.flags & (kBareName | kTarget)))
    syntax_error(at, std::string("cannot assign to ") + t.what);
}

// Reads the smallest units and hands brackets to their own methods. A complex number and "..." get
// a cant issue, a name gets fail, and any other keyword is a syntax error.
Node Reader::atom() {
  switch (tok_.type) {
    case T::Number: {
      Node n = at_node(tok_.pos);
      n.flags = tok_.num_flags;
      n.what = "a number";
      if (n.flags & kImag) {
        n.cant = issue(Problem::Complex, tok_.pos);
        n.what = "a complex number";
      } else {
        // The number is moved out of the token, so this must happen before next().
        n.v = std::move(tok_.num);
      }
      next();
      return n;
    }
    case T::String:
      return strings();
    case T::Name: {
      Node n = at_node(tok_.pos);
      switch (tok_.kw) {
        case Kw::True:
          n.v = Value(true);
          n.what = "True";
          break;
        case Kw::False:
          n.v = Value(false);
          n.what = "False";
          break;
        case Kw::None:
          n.what = "None";
          break;
        case Kw::NotKeyword:
          n.what = "a name";
          // The issue is recorded even for "set", since the "()" has not been seen yet;
          // primary_rest drops this node if it turns out to be set().
          n.fail = issue(Problem::Malformed, tok_.pos, "name '" + std::string(tok_.name) + "'");
          n.flags = kBareName | (tok_.name == "set" ? kSetName : 0);
          break;
        default:
          syntax_error(tok_.pos, "invalid syntax");
      }
      next();
      return n;
    }
    case T::Op:
      if (is_op("(")) return paren();
      if (is_op("[")) return bracket();
      if (is_op("{")) return brace();
      if (is_op("...")) {
        Node n = at_node(tok_.pos);
        n.what = "Ellipsis";
        n.cant = issue(Problem::Ellipsis, tok_.pos);
        next();
        return n;
      }
      syntax_error(tok_.pos, "invalid syntax");
    case T::Newline:
    case T::End:
      break;
  }
  syntax_error(tok_.pos, "invalid syntax (expected a value)");
}

// Joins adjacent literals into one, as Python does. One f-string among the pieces makes the whole
// an f-string, and one surrogate means there is no text value. Both are judged after the loop, so
// every piece has been checked for grammar first.
Node Reader::strings() {
  Node n = at_node(tok_.pos);
  bool bytes = tok_.bytes, fstring = tok_.fstring, surrogate = tok_.surrogate;
  std::string acc = std::move(tok_.text);
  // The text has just been moved into acc, so the check reads it there.
  if (tok_.fstring) check_fstring(acc, tok_.pos);
  next();
  while (tok_.type == T::String) {
    if (tok_.bytes != bytes) syntax_error(n.pos, "cannot mix bytes and nonbytes literals");
    if (tok_.fstring) check_fstring(tok_.text, tok_.pos);
    fstring = fstring || tok_.fstring;
    surrogate = surrogate || tok_.surrogate;
    acc += tok_.text;
    next();
  }
  if (fstring) {
    n.what = "an f-string";
    n.fail = issue(Problem::Malformed, n.pos, n.what);
    return n;
  }
  n.what = bytes ? "bytes" : "a text";
  if (surrogate) {
    n.cant = issue(Problem::Surrogate, n.pos);
    return n;
  }
  n.v = bytes ? Value::bytes(std::move(acc)) : Value(std::move(acc));
  return n;
}

// Checks the braces of an f-string body, whose backslashes the tokenizer left undecoded. In
// "{{{x}}}" the first two braces are a doubled pair, the third opens a field that ends after "x}",
// and the last two are a pair again.
void Reader::check_fstring(std::string_view body, const Pos& p) const {
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    bool doubled = i + 1 < body.size() && body[i + 1] == c;
    if (c == '}' && !doubled) syntax_error(p, "f-string: single '}' is not allowed");
    if ((c == '{' || c == '}') && doubled) {
      i += 2;
    } else if (c == '{') {
      i = fstring_field(body, i + 1, p, 0);
    } else {
      ++i;
    }
  }
}

// Checks one replacement field, from the character after its "{", and returns the index after its
// "}". It finds where the expression ends, parses that part with a second Reader, then steps over
// "=", the conversion and the format. Fields within a format raise nesting: "{a:{b}}" passes and
// one more level is an error.
size_t Reader::fstring_field(std::string_view body, size_t i, const Pos& p, int nesting) const {
  if (nesting >= 2) syntax_error(p, "f-string: expressions nested too deeply");
  const size_t n = body.size();
  size_t b = i;
  int depth = 0;
  char quote = 0;
  for (; i < n; ++i) {
    char d = body[i];
    char next = i + 1 < n ? body[i + 1] : 0;
    if (d == '\\') syntax_error(p, "f-string expression part cannot include a backslash");
    if (quote != 0) {
      if (d == quote) quote = 0;
      continue;
    }
    if (d == '\'' || d == '"') {
      quote = d;
    } else if (d == '(' || d == '[' || d == '{') {
      // Inside brackets ":", "!", "=" and "}" belong to the expression, so the colon in "{d[1:2]}"
      // does not begin a format.
      ++depth;
    } else if (d == ')' || d == ']' || (d == '}' && depth > 0)) {
      if (depth == 0) syntax_error(p, std::string("f-string: unmatched '") + d + "'");
      --depth;
    } else if (d == '#') {
      syntax_error(p, "f-string expression part cannot include '#'");
    } else if (depth == 0 && (d == '!' || d == '=' || d == '<' || d == '>') && next == '=') {
      // Taking both characters at once keeps the "!" of "a!=b" from ending the expression as a
      // conversion.
      ++i;  // !=, ==, <=, >=
    } else if (depth == 0 && (d == '!' || d == ':' || d == '}' || d == '=')) {
      break;
    }
  }
  if (quote != 0) syntax_error(p, "f-string: unterminated string");
  if (i >= n) syntax_error(p, "f-string: expecting '}'");
  std::string_view expr = body.substr(b, i - b);
  if (expr.find_first_not_of(" \t\n\f") == std::string_view::npos) {
    syntax_error(p, body[i] == '!' ? "f-string: expression required before '!'"
                                   : "f-string: empty expression not allowed");
  }
  try {
    // The added parentheses let the expression contain line breaks, leading spaces, a bare tuple
    // or a yield. The result is dropped because an f-string is not a literal anyway; syntax errors
    // alone matter, and they are raised again at the f-string's position without the inner line
    // number. Conversion problems are ignored.
    Reader(std::string("(").append(expr).append(")")).run();
  } catch (const InvalidValue& e) {
    if (e.python_name() == "SyntaxError") {
      std::string what = e.what();
      syntax_error(p, "f-string: " + what.substr(0, what.rfind(" (line ")));
    }
  } catch (const TypeError&) {
  }
  if (body[i] == '=') {
    ++i;
    while (i < n && body[i] == ' ') ++i;
  }
  if (i < n && body[i] == '!') {
    ++i;
    if (i >= n || (body[i] != 's' && body[i] != 'r' && body[i] != 'a')) {
      syntax_error(p, "f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    ++i;
  }
  if (i < n && body[i] == ':') {
    ++i;
    while (i < n && body[i] != '}') {
      i = body[i] == '{' ? fstring_field(body, i + 1, p, nesting + 1) : i + 1;
    }
  }
  if (i >= n || body[i] != '}') syntax_error(p, "f-string: expecting '}'");
  return i + 1;
}

// Called with tok_ on "for" or "async", after the first element. The node it returns replaces that
// element together with its issues.
Node Reader::comprehension_display(const Node& first, const Pos& open, Op close, const char* what) {
  if (first.flags & kStarred)
    syntax_error(first.pos, "iterable unpacking cannot be used in comprehension");
  comprehension();
  expect(close);
  return malformed(open, open, what);
}

// Tells apart the empty tuple, yield, a generator, a parenthesised expression and a tuple; the
// comma makes the tuple, so (1) is the number and (1,) a tuple of one.
Node Reader::paren() {
  Pos open = tok_.pos;
  next();
  Node n = at_node(open);
  n.what = "a tuple";
  if (is_op(")")) {
    next();
    n.v = Value::tuple({});
    return n;
  }
  if (is_kw(Kw::Yield)) {
    Pos at = tok_.pos;
    next();
    if (is_kw(Kw::From)) {
      next();
      expression();
    } else {
      while (starts_expression() || is_op("*")) {
        if (is_op("*")) {
          next();
          binary(5);
        } else {
          expression();
        }
        if (!is_op(",")) break;
        next();
      }
    }
    expect(")");
    return malformed(at, open, "a yield expression");
  }
  Node first = star_named_expression();
  if (is_kw(Kw::For) || is_kw(Kw::Async)) {
    return comprehension_display(first, open, ")", "a generator expression");
  }
  if (is_op(")")) {
    if (first.flags & kStarred) syntax_error(first.pos, "cannot use starred expression here");
    next();
    // The inner node is returned with most of its flags, so -(1) still sees a number and (set)()
    // an empty set. Clearing kBareName makes (x) unfit as a keyword or ":=" target, and start
    // moves out to the parenthesis.
    first.start = open;
    first.flags &= static_cast<uint16_t>(~kBareName);
    return first;
  }
  if (!is_op(",")) syntax_error(tok_.pos, "invalid syntax. Perhaps you forgot a comma?");
  List items;
  add_item(n, items, std::move(first));
  while (is_op(",")) {
    next();
    if (is_op(")")) break;
    add_item(n, items, star_named_expression());
  }
  expect(")");
  if (n.fail < 0) n.v = Value::tuple(std::move(items));
  return n;
}

Node Reader::bracket() {
  Pos open = tok_.pos;
  next();
  Node n = at_node(open);
  n.what = "a list";
  List items;
  if (is_op("]")) {
    next();
    n.v = Value(std::move(items));
    return n;
  }
  Node first = star_named_expression();
  if (is_kw(Kw::For) || is_kw(Kw::Async)) {
    return comprehension_display(first, open, "]", "a list comprehension");
  }
  add_item(n, items, std::move(first));
  while (is_op(",")) {
    next();
    if (is_op("]")) break;
    add_item(n, items, star_named_expression());
  }
  expect("]");
  if (n.fail < 0) n.v = Value(std::move(items));
  return n;
}

// Unpacking into a dict is valid grammar without a literal value. The operand is parsed even if n
// has already failed, so that grammar errors in it are found, but the earlier issue stays.
void Reader::double_star(Node& n) {
  Pos at = tok_.pos;
  next();
  binary(5);
  if (n.fail < 0) n.fail = issue(Problem::Malformed, at, "None (dict unpacking)");
}

// What follows the first element decides between dict and set: a ":" or a leading "**" makes a
// dict. Empty braces are a dict, as in Python.
Node Reader::brace() {
  Pos open = tok_.pos;
  next();
  Node n = at_node(open);
  if (is_op("}")) {
    next();
    n.what = "a dict";
    n.v = Value(Dict{});
    return n;
  }
  bool is_dict = is_op("**");
  Node first;
  if (!is_dict) {
    first = star_named_expression();
    is_dict = is_op(":");
  }
  if (is_dict) {
    n.what = "a dict";
    Dict dict;
    if (is_op("**")) {
      double_star(n);
    } else {
      if (first.flags & kStarred) syntax_error(first.pos, "invalid syntax");
      next();
      Node val = expression();
      // Tested after the first pair alone, because a dict comprehension has exactly one; after a
      // later pair "for" fails at the closing brace.
      if (is_kw(Kw::For) || is_kw(Kw::Async)) {
        comprehension();
        expect("}");
        return malformed(open, open, "a dict comprehension");
      }
      add_pair(n, dict, std::move(first), std::move(val));
    }
    while (is_op(",")) {
      next();
      if (is_op("}")) break;
      if (is_op("**")) {
        double_star(n);
        continue;
      }
      Node key = expression();
      expect(":");
      Node val = expression();
      add_pair(n, dict, std::move(key), std::move(val));
    }
    expect("}");
    if (n.fail < 0) n.v = Value(std::move(dict));
    return n;
  }
  n.what = "a set";
  if (is_kw(Kw::For) || is_kw(Kw::Async)) {
    return comprehension_display(first, open, "}", "a set comprehension");
  }
  Set set;
  add_member(n, set, std::move(first));
  while (is_op(",")) {
    next();
    if (is_op("}")) break;
    add_member(n, set, star_named_expression());
  }
  expect("}");
  if (n.fail < 0) n.v = Value(std::move(set));
  return n;
}

}  // namespace value::detail::literal
