// The syntax tree of a compiled template; every node keeps its source line for error locations.
// The compiler builds it whole before anyone else sees it (the parser, then the checking pass
// and the scope analysis fill in their fields); from then on every render reads it, on any
// thread, and writes nothing in it but three hints: GetattrExpr::slot (where the key was in the
// last dict looked at), MacroDef::output_hint and Program::output_hint (the last output's size).
// They are `mutable std::atomic`, read and written with relaxed order, and only ever guesses:
// the renderer checks a slot against the dict before using it and a size only reserves memory,
// so a stale value, or two renders racing on one, costs time, never a wrong result.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jinja/builtins.hpp"
#include "value/value.hpp"

namespace jinja::detail {

// ---------------------------------------------------------------------------------------------
// Expressions

enum class ExprKind : uint8_t {
  Const,
  Name,
  Getattr,
  Getitem,
  Slice,
  Call,
  Filter,
  Test,
  Neg,
  Pos,
  Not,
  Binary,
  And,
  Or,
  Compare,
  Concat,
  Cond,
  List,
  Tuple,
  Dict,
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : uint8_t { Eq, Ne, Lt, LtEq, Gt, GtEq, In, NotIn };

struct Expr {
  Expr(ExprKind k, int l) : kind(k), line(l) {}
  virtual ~Expr() = default;
  ExprKind kind;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct ConstExpr : Expr {
  ConstExpr(value::Value v, int l) : Expr(ExprKind::Const, l), value(std::move(v)) {}
  value::Value value;
};

// A name's first bytes and its length in one word: frames compare names by it, and for a name
// of fewer than 8 bytes equal words are equal names.
inline uint64_t name_key(std::string_view n) {
  const size_t len = n.size();
  const uint64_t head = len >= 8 ? value::detail::load64(n.data()) & 0x00ffffffffffffffu
                                 : value::detail::load_upto8(n.data(), len);
  return head | uint64_t{std::min<size_t>(len, 255)} << 56;  // below 8: the exact length
}

struct NameExpr : Expr {
  NameExpr(std::string n, int l)
      : Expr(ExprKind::Name, l), name(std::move(n)), key(name_key(name)) {}
  std::string name;
  uint64_t key;  // name_key(name)
};

// Python's dict attributes: on a dict these win over keys of the same name.
inline bool is_dict_attribute(std::string_view n) {
  static constexpr std::string_view names[] = {"clear",      "copy",   "fromkeys", "get",
                                               "items",      "keys",   "pop",      "popitem",
                                               "setdefault", "update", "values"};
  for (std::string_view m : names) {
    if (m == n) return true;
  }
  return n.size() > 4 && n.substr(0, 2) == "__";
}

// The attributes of a for-loop's `loop` object, told apart once when compiled.
enum class LoopAttr : uint8_t {
  None,
  Index,
  Index0,
  Revindex,
  Revindex0,
  First,
  Last,
  Length,
  Depth,
  Depth0,
  Previtem,
  Nextitem,
  Cycle,
  Changed,
};

inline LoopAttr loop_attr(std::string_view n) {
  static constexpr std::pair<std::string_view, LoopAttr> names[] = {
      {"index", LoopAttr::Index},       {"index0", LoopAttr::Index0},
      {"revindex", LoopAttr::Revindex}, {"revindex0", LoopAttr::Revindex0},
      {"first", LoopAttr::First},       {"last", LoopAttr::Last},
      {"length", LoopAttr::Length},     {"depth", LoopAttr::Depth},
      {"depth0", LoopAttr::Depth0},     {"previtem", LoopAttr::Previtem},
      {"nextitem", LoopAttr::Nextitem}, {"cycle", LoopAttr::Cycle},
      {"changed", LoopAttr::Changed}};
  for (const auto& [name, a] : names) {
    if (name == n) return a;
  }
  return LoopAttr::None;
}

struct GetattrExpr : Expr {
  GetattrExpr(ExprPtr o, std::string a, int l)
      : Expr(ExprKind::Getattr, l),
        obj(std::move(o)),
        attr(std::move(a)),
        key(attr),
        dict_attribute(is_dict_attribute(attr)),
        loop(loop_attr(attr)) {}
  ExprPtr obj;
  std::string attr;
  value::Value key;     // attr as a text value: a dict key compares with it as three words
  bool dict_attribute;  // decided once: the name is one of dict's own attributes
  LoopAttr loop;        // which loop attribute the name is, if any
  // Where the key was found in the last dict looked at: records of one shape repeat it.
  mutable std::atomic<uint32_t> slot{0};
};

struct GetitemExpr : Expr {
  GetitemExpr(ExprPtr o, ExprPtr k, int l)
      : Expr(ExprKind::Getitem, l), obj(std::move(o)), key(std::move(k)) {}
  ExprPtr obj;
  ExprPtr key;  // a SliceExpr for obj[a:b:c]
  // A slice of constants: Jinja2 folds it when compiling, through its forgiving getitem (a
  // failed slice gives Undefined); other slices raise Python's errors.
  bool folded_slice = false;
};

struct SliceExpr : Expr {
  explicit SliceExpr(int l) : Expr(ExprKind::Slice, l) {}
  ExprPtr start, stop, step;  // each may be null
};

struct KeywordArg {
  std::string name;
  ExprPtr value;
};

struct CallArgs {
  std::vector<ExprPtr> args;
  std::vector<KeywordArg> kwargs;
  ExprPtr dyn_args;    // *args
  ExprPtr dyn_kwargs;  // **kwargs
  bool simple() const { return !dyn_args && !dyn_kwargs; }
  // No argument, or constants only (x|truncate(60), sort(attribute='name'), f('a', 2)): the
  // values are made once when compiled and every call passes them as they are.
  bool ready = false;
  std::vector<value::Value> ready_positional;
  std::vector<Keyword> ready_keywords;  // names point into kwargs
  // The two above as a call's arguments, made with them (the vectors never change after, and
  // a node is moved, never copied): a call passes it as it is.
  Args ready_view;
  const Args& ready_args() const { return ready_view; }
};

struct CallExpr : Expr {
  explicit CallExpr(int l) : Expr(ExprKind::Call, l) {}
  ExprPtr callee;
  CallArgs args;
};

// x|name(args) and x is name(args). `input` is null for the filter of a filter block or block
// set, which applies to the rendered body.
struct FilterExpr : Expr {
  FilterExpr(ExprKind k, int l) : Expr(k, l) {}
  ExprPtr input;
  std::string name;
  CallArgs args;
  const Filter* filter = nullptr;  // resolved when compiled; null: fails when run
  // the plain function the filter holds, when it does (the built-in ones): called directly
  value::Value (*filter_fn)(Runtime&, const value::Value&, const Args&) = nullptr;
  const Test* test = nullptr;
};

struct UnaryExpr : Expr {
  UnaryExpr(ExprKind k, ExprPtr o, int l) : Expr(k, l), operand(std::move(o)) {}
  ExprPtr operand;
};

struct BinaryExpr : Expr {
  BinaryExpr(ExprKind k, BinOp o, ExprPtr a, ExprPtr b, int l)
      : Expr(k, l), op(o), left(std::move(a)), right(std::move(b)) {}
  BinOp op;  // for ExprKind::Binary
  ExprPtr left, right;
};

struct CompareExpr : Expr {
  explicit CompareExpr(int l) : Expr(ExprKind::Compare, l) {}
  ExprPtr first;
  std::vector<std::pair<CmpOp, ExprPtr>> rest;
};

struct SeqExpr : Expr {  // Concat, List, Tuple
  SeqExpr(ExprKind k, int l) : Expr(k, l) {}
  std::vector<ExprPtr> items;
};

struct DictExpr : Expr {
  explicit DictExpr(int l) : Expr(ExprKind::Dict, l) {}
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

struct CondExpr : Expr {
  explicit CondExpr(int l) : Expr(ExprKind::Cond, l) {}
  ExprPtr test, then, otherwise;  // otherwise may be null
  value::Value missing_else;      // the Undefined it yields without an else, made once
};

// ---------------------------------------------------------------------------------------------
// Assignment targets

struct Target {
  enum class Kind : uint8_t { Name, Tuple, NSRef } kind = Kind::Name;
  std::string name;  // Name, NSRef
  std::string attr;  // NSRef
  std::vector<Target> items;
  int line = 0;
};

// ---------------------------------------------------------------------------------------------
// Statements

enum class StmtKind : uint8_t {
  Output,
  If,
  For,
  Set,
  SetBlock,
  Macro,
  CallBlock,
  FilterBlock,
  With,
  Block,
  Extends,
  Include,
  Import,
  FromImport,
  Scope,
};

struct Stmt {
  Stmt(StmtKind k, int l) : kind(k), line(l) {}
  virtual ~Stmt() = default;
  StmtKind kind;
  int line;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct OutputItem {
  std::string text;  // template data, when expr is null
  ExprPtr expr;
  int line;
  // A text of at most 16 bytes again, zero-padded to 16: copied out as two words.
  bool short_text = false;
  char short_bytes[16] = {};
};

struct OutputStmt : Stmt {
  explicit OutputStmt(int l) : Stmt(StmtKind::Output, l) {}
  std::vector<OutputItem> items;
};

struct IfStmt : Stmt {
  explicit IfStmt(int l) : Stmt(StmtKind::If, l) {}
  struct Branch {
    ExprPtr test;
    Body body;
    int line;
  };
  std::vector<Branch> branches;  // if, then each elif
  Body else_body;
};

struct ForStmt : Stmt {
  explicit ForStmt(int l) : Stmt(StmtKind::For, l) {}
  Target target;
  ExprPtr iter;
  ExprPtr test;  // may be null
  bool recursive = false;
  bool uses_loop = false;  // the body (or a recursive call) refers to `loop`
  Body body;
  Body else_body;
  std::vector<std::string> body_unbound;  // see Program::unbound
};

struct SetStmt : Stmt {
  explicit SetStmt(int l) : Stmt(StmtKind::Set, l) {}
  Target target;
  ExprPtr value;
};

struct SetBlockStmt : Stmt {
  explicit SetBlockStmt(int l) : Stmt(StmtKind::SetBlock, l) {}
  Target target;
  ExprPtr filter;  // a FilterExpr chain whose innermost input is null; may be null
  Body body;
  std::vector<std::string> unbound;  // see Program::unbound
};

// A macro, or the anonymous `caller` of a call block.
struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // for the last defaults.size() params
  Body body;
  bool catch_kwargs = false;
  bool catch_varargs = false;
  bool caller = false;
  bool explicit_caller = false;  // "caller" is one of params
  int line = 0;
  std::vector<std::string> unbound;  // see Program::unbound
  std::vector<uint64_t> param_keys;  // name_key of each parameter
  // No two parameters share a name, nor does one share it with an unbound name or with the
  // names a call binds itself (caller, kwargs, varargs): a call adds them to its frame unsearched.
  bool distinct_params = false;
  // size of the last call's output, to reserve the next one's at once
  mutable std::atomic<uint32_t> output_hint{0};
};

struct MacroStmt : Stmt {
  explicit MacroStmt(int l) : Stmt(StmtKind::Macro, l) {}
  MacroDef def;
};

struct CallBlockStmt : Stmt {
  explicit CallBlockStmt(int l) : Stmt(StmtKind::CallBlock, l) {}
  MacroDef def;
  ExprPtr call;  // a CallExpr
};

struct FilterBlockStmt : Stmt {
  explicit FilterBlockStmt(int l) : Stmt(StmtKind::FilterBlock, l) {}
  ExprPtr filter;
  Body body;
  std::vector<std::string> unbound;  // see Program::unbound
};

struct WithStmt : Stmt {
  explicit WithStmt(int l) : Stmt(StmtKind::With, l) {}
  std::vector<Target> targets;
  std::vector<ExprPtr> values;
  Body body;
  std::vector<std::string> unbound;  // see Program::unbound
};

struct BlockStmt : Stmt {
  explicit BlockStmt(int l) : Stmt(StmtKind::Block, l) {}
  std::string name;
  bool scoped = false;
  bool required = false;
  Body body;
  std::vector<std::string> unbound;  // see Program::unbound
};

struct ExtendsStmt : Stmt {
  explicit ExtendsStmt(int l) : Stmt(StmtKind::Extends, l) {}
  ExprPtr tmpl;
};

struct IncludeStmt : Stmt {
  explicit IncludeStmt(int l) : Stmt(StmtKind::Include, l) {}
  ExprPtr tmpl;
  bool ignore_missing = false;
  bool with_context = true;
};

struct ImportStmt : Stmt {
  explicit ImportStmt(int l) : Stmt(StmtKind::Import, l) {}
  ExprPtr tmpl;
  std::string target;
  bool with_context = false;
};

struct FromImportStmt : Stmt {
  explicit FromImportStmt(int l) : Stmt(StmtKind::FromImport, l) {}
  ExprPtr tmpl;
  std::vector<std::pair<std::string, std::string>> names;  // (name, alias)
  bool with_context = false;
};

// {% autoescape %}: only the scope is kept, as escaping stays off.
struct ScopeStmt : Stmt {
  explicit ScopeStmt(int l) : Stmt(StmtKind::Scope, l) {}
  ExprPtr value;
  Body body;
  std::vector<std::string> unbound;  // see Program::unbound
};

// ---------------------------------------------------------------------------------------------
// The child visitor: the one place that knows which children each node kind has, so a pass
// over the tree handles the kinds it cares about and leaves the rest of the walk to it.
//
// Walks need no depth guard of their own: the parser refuses a template nested deeper than
// Limits::max_expression_depth or max_statement_depth (value::DepthError), and every tree it
// builds is that shallow (a few nodes per counted level at most), so any recursion over a
// Program is bounded by those limits (a host that raises them far also deepens the walks).

namespace walk {
// T with the constness of N, so that one visitor serves const and non-const walks.
template <class N, class T>
using like_t = std::conditional_t<std::is_const_v<N>, const T, T>;
template <class T, class N>
like_t<N, T>& as(N& node) {
  return static_cast<like_t<N, T>&>(node);
}
}  // namespace walk

// f(child) for each argument expression of a call, filter or test: positional ones, keyword
// values, *args, **kwargs.
template <class A, class F>
requires std::same_as<std::remove_const_t<A>, CallArgs>
void for_each_arg(A& a, F&& f) {
  using E = walk::like_t<A, Expr>;
  for (const ExprPtr& e : a.args) f(static_cast<E&>(*e));
  for (const KeywordArg& k : a.kwargs) f(static_cast<E&>(*k.value));
  if (a.dyn_args) f(static_cast<E&>(*a.dyn_args));
  if (a.dyn_kwargs) f(static_cast<E&>(*a.dyn_kwargs));
}

// f(child) for each direct child of an expression that is present, in source order (a filter's
// or test's input before its arguments, a conditional's value before its test). Absent
// children (a slice bound, an else) are skipped. Const or not as e is.
template <class E, class F>
requires std::same_as<std::remove_const_t<E>, Expr>
void for_each_child(E& e, F&& f) {
  auto visit = [&f](const ExprPtr& c) {
    if (c) f(static_cast<E&>(*c));
  };
  switch (e.kind) {
    case ExprKind::Const:
    case ExprKind::Name:
      return;
    case ExprKind::Getattr:
      visit(walk::as<GetattrExpr>(e).obj);
      return;
    case ExprKind::Getitem:
      visit(walk::as<GetitemExpr>(e).obj);
      visit(walk::as<GetitemExpr>(e).key);
      return;
    case ExprKind::Slice: {
      auto& n = walk::as<SliceExpr>(e);
      visit(n.start);
      visit(n.stop);
      visit(n.step);
      return;
    }
    case ExprKind::Call:
      visit(walk::as<CallExpr>(e).callee);
      for_each_arg(walk::as<CallExpr>(e).args, f);
      return;
    case ExprKind::Filter:
    case ExprKind::Test:
      visit(walk::as<FilterExpr>(e).input);
      for_each_arg(walk::as<FilterExpr>(e).args, f);
      return;
    case ExprKind::Neg:
    case ExprKind::Pos:
    case ExprKind::Not:
      visit(walk::as<UnaryExpr>(e).operand);
      return;
    case ExprKind::Binary:
    case ExprKind::And:
    case ExprKind::Or:
      visit(walk::as<BinaryExpr>(e).left);
      visit(walk::as<BinaryExpr>(e).right);
      return;
    case ExprKind::Compare:
      visit(walk::as<CompareExpr>(e).first);
      for (const auto& r : walk::as<CompareExpr>(e).rest) visit(r.second);
      return;
    case ExprKind::Concat:
    case ExprKind::List:
    case ExprKind::Tuple:
      for (const ExprPtr& i : walk::as<SeqExpr>(e).items) visit(i);
      return;
    case ExprKind::Dict:
      for (const auto& kv : walk::as<DictExpr>(e).items) {
        visit(kv.first);
        visit(kv.second);
      }
      return;
    case ExprKind::Cond: {
      auto& n = walk::as<CondExpr>(e);
      visit(n.then);
      visit(n.test);
      visit(n.otherwise);
      return;
    }
  }
}

// on_expr(expr) for each expression a statement holds itself and on_body(body) for each body
// nested in it, in source order (an if's tests and bodies branch by branch, a loop's body before
// its else). Assignment targets and the names a statement binds are not children: the passes
// that need them read them from the node. Const or not as s is.
template <class S, class OnExpr, class OnBody>
requires std::same_as<std::remove_const_t<S>, Stmt>
void for_each_child(S& s, OnExpr&& on_expr, OnBody&& on_body) {
  using E = walk::like_t<S, Expr>;
  auto expr = [&on_expr](const ExprPtr& c) {
    if (c) on_expr(static_cast<E&>(*c));
  };
  auto macro = [&](auto& def) {
    for (const ExprPtr& d : def.defaults) expr(d);
  };
  switch (s.kind) {
    case StmtKind::Output:
      for (const OutputItem& it : walk::as<OutputStmt>(s).items) expr(it.expr);
      return;
    case StmtKind::If: {
      auto& n = walk::as<IfStmt>(s);
      for (auto& br : n.branches) {
        expr(br.test);
        on_body(br.body);
      }
      on_body(n.else_body);
      return;
    }
    case StmtKind::For: {
      auto& n = walk::as<ForStmt>(s);
      expr(n.iter);
      expr(n.test);
      on_body(n.body);
      on_body(n.else_body);
      return;
    }
    case StmtKind::Set:
      expr(walk::as<SetStmt>(s).value);
      return;
    case StmtKind::SetBlock:
      expr(walk::as<SetBlockStmt>(s).filter);
      on_body(walk::as<SetBlockStmt>(s).body);
      return;
    case StmtKind::Macro:
      macro(walk::as<MacroStmt>(s).def);
      on_body(walk::as<MacroStmt>(s).def.body);
      return;
    case StmtKind::CallBlock: {
      auto& n = walk::as<CallBlockStmt>(s);
      macro(n.def);  // {% call(signature) callee(...) %}: the signature comes first
      expr(n.call);
      on_body(n.def.body);
      return;
    }
    case StmtKind::FilterBlock:
      expr(walk::as<FilterBlockStmt>(s).filter);
      on_body(walk::as<FilterBlockStmt>(s).body);
      return;
    case StmtKind::With: {
      auto& n = walk::as<WithStmt>(s);
      for (const ExprPtr& v : n.values) expr(v);
      on_body(n.body);
      return;
    }
    case StmtKind::Block:
      on_body(walk::as<BlockStmt>(s).body);
      return;
    case StmtKind::Extends:
      expr(walk::as<ExtendsStmt>(s).tmpl);
      return;
    case StmtKind::Include:
      expr(walk::as<IncludeStmt>(s).tmpl);
      return;
    case StmtKind::Import:
      expr(walk::as<ImportStmt>(s).tmpl);
      return;
    case StmtKind::FromImport:
      expr(walk::as<FromImportStmt>(s).tmpl);
      return;
    case StmtKind::Scope: {
      auto& n = walk::as<ScopeStmt>(s);
      expr(n.value);
      on_body(n.body);
      return;
    }
  }
}

// on_body(body) for each body nested in a statement, as for_each_child gives them.
template <class S, class OnBody>
requires std::same_as<std::remove_const_t<S>, Stmt>
void for_each_body(S& s, OnBody&& on_body) {
  for_each_child(
      s, [](auto&) {}, on_body);
}

// ---------------------------------------------------------------------------------------------

struct Program {
  std::string name;      // the name it was loaded by, or "<template>"
  std::string filename;  // for messages
  std::string source;    // normalised text, for error messages
  bool named = false;    // loaded by name (Jinja2 names positions "line N in 'name'")
  Body body;
  // Names a scope assigns before it reads them: Jinja2 makes them local to the scope from its
  // start, so until the assignment runs they are undefined there (and in scopes nested inside)
  // instead of falling through to outer scopes and the context. Each scope-owning node keeps
  // its own list.
  std::vector<std::string> unbound;
  std::vector<const BlockStmt*> blocks;        // every block, in order of definition
  mutable std::atomic<size_t> output_hint{0};  // bytes to reserve for a render
  const BlockStmt* find_block(std::string_view n) const {
    for (const BlockStmt* b : blocks) {
      if (b->name == n) return b;
    }
    return nullptr;
  }
};

}  // namespace jinja::detail
