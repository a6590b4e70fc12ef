// The syntax tree of a compiled template. Built once by the parser, immutable afterwards and
// walked by the renderer; every node keeps its source line for error locations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/runtime.hpp"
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

struct NameExpr : Expr {
  NameExpr(std::string n, int l) : Expr(ExprKind::Name, l), name(std::move(n)) {}
  std::string name;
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

struct GetattrExpr : Expr {
  GetattrExpr(ExprPtr o, std::string a, int l)
      : Expr(ExprKind::Getattr, l),
        obj(std::move(o)),
        attr(std::move(a)),
        key(attr),
        dict_attribute(is_dict_attribute(attr)) {}
  ExprPtr obj;
  std::string attr;
  value::Value key;     // attr as a text value: a dict key compares with it as three words
  bool dict_attribute;  // decided once: the name is one of dict's own attributes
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
