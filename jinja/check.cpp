/*
 * Walks a parsed Program once, filling in what rendering needs and throwing a
 * TemplateAssertionError at the first rule a template breaks. Statements and expressions recurse
 * through stmt and expr, which handle the kinds they care about and leave the rest to
 * for_each_child. Two pieces of context travel with the walk: `soft`, passed by value, which
 * leaves unknown filter and test names to run time, and the counter inner_, which tells how many
 * scopes enclose a statement. Facts about a whole body, such as whether a macro reads `caller`,
 * come from separate static walks. Blocks are added to the Program on the way, so a tree that has
 * blocks can go through just once.
 */
#include "jinja/detail/check.hpp"

#include <set>
#include <string>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/detail/lexer.hpp"
#include "jinja/errors.hpp"

namespace jinja::detail {

void assertion_error(const Program& prog, const std::string& message, int line) {
  throw TemplateAssertionError(message, prog.name, line, 1, line_text(prog.source, line));
}

namespace {

// Unknown filter and test names fail unless inside an if or a conditional expression, where
// Jinja2 defers the error to run time.
class Resolver {
 public:
  Resolver(Program& p, const Registry& r) : prog_(p), reg_(r) {}

  void run() { body(prog_.body, false); }

 private:
  // The [[noreturn]] holds because assertion_error ends in a throw on every path.
  [[noreturn]] void fail(const std::string& msg, int line) { assertion_error(prog_, msg, line); }

  // What Jinja2's optimizer can evaluate while compiling (null counts: an absent slice bound).
  static bool is_const(const Expr* e) {
    // True for "abc"[1:], whose stop is null, and for [1, 2][0:1]; a name, call, filter or
    // comparison anywhere inside makes the whole expression non-constant.
    if (!e) return true;
    switch (e->kind) {
      case ExprKind::Const:
        return true;
      case ExprKind::Slice:
      case ExprKind::Neg:
      case ExprKind::Pos:
      case ExprKind::Not:
      case ExprKind::Binary:
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Concat:
      case ExprKind::List:
      case ExprKind::Tuple:
      case ExprKind::Dict:
      case ExprKind::Getitem: {
        bool all = true;
        for_each_child(*e, [&](const Expr& c) { all = all && is_const(&c); });
        return all;
      }
      default:
        return false;
    }
  }

  // `soft`: inside an if or a conditional expression, where an unknown filter or test is left
  // to fail when it runs.
  void expr(Expr* e, bool soft) {
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Filter:
      case ExprKind::Test: {
        auto* f = static_cast<FilterExpr*>(e);
        // Jinja2 visits the arguments first, then the filtered node.
        for_each_arg(f->args, [&](Expr& a) { expr(&a, soft); });
        // Done for tests as well as filters, and whether or not the name turns out to be known.
        ready_args(f->args);
        if (e->kind == ExprKind::Filter) {
          f->filter = reg_.find_filter(f->name);
          // a built-in never changes (an added filter may be replaced in place): its plain
          // function is taken now
          const auto& builtin = builtin_filters();
          // Comparing addresses, not names, tells the built-in entry from an added filter of the
          // same name, which must keep going through f->filter.
          if (auto it = builtin.find(f->name); it != builtin.end() && &it->second == f->filter) {
            using Fn = value::Value (*)(Runtime&, const value::Value&, const Args&);
            // target gives null when the std::function holds something other than a plain function
            // pointer, such as a lambda object; filter_fn then stays null.
            if (const Fn* fn = f->filter->target<Fn>()) f->filter_fn = *fn;
          }
          if (!f->filter && !soft) fail("No filter named '" + f->name + "'.", e->line);
        } else {
          f->test = reg_.find_test(f->name);
          if (!f->test && !soft) fail("No test named '" + f->name + "'.", e->line);
        }
        // The input comes last, so in v|foo|bar with both names unknown the error is about bar,
        // the outer node.
        expr(f->input.get(), soft);
        return;
      }
      case ExprKind::Cond:
        // Covers the test as well as both values. As soft is this call's own copy, siblings of the
        // conditional stay strict.
        soft = true;
        break;
      default:
        break;
    }
    for_each_child(*e, [&](Expr& c) { expr(&c, soft); });
    if (e->kind == ExprKind::Call) ready_args(static_cast<CallExpr*>(e)->args);
    if (e->kind == ExprKind::Getitem) {
      auto* g = static_cast<GetitemExpr*>(e);
      g->folded_slice =
          g->key->kind == ExprKind::Slice && is_const(g->obj.get()) && is_const(g->key.get());
    }
  }

  // Constant arguments made into values once, as evaluating them would make them every call.
  static void ready_args(CallArgs& ca) {
    // With *args or **kwargs the argument list is known only when the call runs. Each early return
    // leaves `ready` false; a call without arguments passes all the checks and becomes ready with
    // empty lists.
    if (!ca.simple()) return;
    for (const ExprPtr& a : ca.args) {
      if (a->kind != ExprKind::Const) return;
    }
    for (const KeywordArg& k : ca.kwargs) {
      if (k.value->kind != ExprKind::Const) return;
    }
    ca.ready_positional.clear();
    ca.ready_keywords.clear();
    for (const ExprPtr& a : ca.args) {
      ca.ready_positional.push_back(static_cast<const ConstExpr&>(*a).value);
    }
    for (const KeywordArg& k : ca.kwargs) {
      ca.ready_keywords.push_back(Keyword{k.name, static_cast<const ConstExpr&>(*k.value).value});
    }
    // Built only once both vectors are full, as growing them later could move the elements the
    // view refers to.
    ca.ready_view = Args{ca.ready_positional, ca.ready_keywords};
    ca.ready = true;
  }

  // Shared by macros and call blocks. Only the body is searched for caller, kwargs and varargs; a
  // default that reads one of them does not count.
  void macro(MacroDef& d) {
    for (ExprPtr& e : d.defaults) expr(e.get(), false);
    inner_body(d.body);
    std::set<std::string> used;
    names_in(d.body, used);
    int explicit_caller = -1;
    bool skip_kwargs = false, skip_varargs = false;
    for (size_t i = 0; i < d.params.size(); ++i) {
      if (d.params[i] == "caller") explicit_caller = static_cast<int>(i);
      if (d.params[i] == "kwargs") skip_kwargs = true;
      if (d.params[i] == "varargs") skip_varargs = true;
    }
    d.explicit_caller = explicit_caller >= 0;
    if (used.count("caller")) {
      if (explicit_caller >= 0) {
        // Defaults belong to the last parameters. For (a, caller) with one default, first_default
        // is 2 - 1 = 1 and caller at index 1 passes; with no default it is 2, and 1 < 2 fails. A
        // body that never reads caller skips this check.
        size_t first_default = d.params.size() - d.defaults.size();
        if (static_cast<size_t>(explicit_caller) < first_default) {
          fail(
              "When defining macros or call blocks the special \"caller\" argument must be "
              "omitted or be given a default.",
              d.line);
        }
      }
      d.caller = true;
    }
    // A parameter named kwargs or varargs takes the name for itself, so the extra arguments are
    // not collected under it.
    d.catch_kwargs = used.count("kwargs") && !skip_kwargs;
    d.catch_varargs = used.count("varargs") && !skip_varargs;
  }

  // The target is checked first, then the body and the else body, so bad[0] is the target's line
  // when several places store `loop`. The iterable keeps the caller's soft, while the loop's test
  // is strict even inside an if.
  void loop(ForStmt& n, bool soft) {
    std::vector<int> bad;
    check_loop_target(n.target, bad);
    stores_named_loop(n.body, bad);
    stores_named_loop(n.else_body, bad);
    if (!bad.empty()) fail("Can't assign to special loop variable in for-loop target", bad[0]);
    expr(n.iter.get(), soft);
    expr(n.test.get(), false);
    inner_body(n.body);
    inner_body(n.else_body);
    // Nested loops are searched too, so an inner loop's use of `loop` also sets the flag on the
    // outer one.
    std::set<std::string> used;
    names_in(n.body, used);
    // a scoped block inside the loop sees the loop's names, `loop` among them
    n.uses_loop = n.recursive || used.count("loop") || has_scoped_block(n.body);
  }

  // Looks inside tuples, so `a, (loop, b)` is caught. An attribute target such as loop.x is of
  // kind NSRef and is not.
  static void check_loop_target(const Target& t, std::vector<int>& lines) {
    if (t.kind == Target::Kind::Name && t.name == "loop") lines.push_back(t.line);
    for (const Target& i : t.items) check_loop_target(i, lines);
  }

  void body(Body& b, bool soft) {
    for (StmtPtr& s : b) stmt(*s, soft);
  }

  void stmt(Stmt& s, bool soft) {
    switch (s.kind) {
      case StmtKind::If:
        // Applies to each branch's test and body and to the else body. Bodies with their own scope
        // start strict again through inner_body, even inside an if.
        soft = true;
        break;
      case StmtKind::For:
        loop(static_cast<ForStmt&>(s), soft);
        return;
      case StmtKind::SetBlock: {
        // the body before the filter, as Jinja2 compiles it
        auto& n = static_cast<SetBlockStmt&>(s);
        inner_body(n.body);
        expr(n.filter.get(), soft);
        return;
      }
      case StmtKind::Macro:
        macro(static_cast<MacroStmt&>(s).def);
        return;
      case StmtKind::CallBlock: {
        auto& n = static_cast<CallBlockStmt&>(s);
        expr(n.call.get(), soft);
        macro(n.def);
        return;
      }
      case StmtKind::FilterBlock: {
        auto& n = static_cast<FilterBlockStmt&>(s);
        expr(n.filter.get(), false);
        inner_body(n.body);
        return;
      }
      case StmtKind::Block: {
        auto& n = static_cast<BlockStmt&>(s);
        // find_block returns the first match, so names must be unique. The block is recorded
        // before its body is walked: an outer block precedes those nested in it, and a nested one
        // repeating its name fails.
        for (const BlockStmt* other : prog_.blocks) {
          if (other->name == n.name) fail("block '" + n.name + "' defined twice", n.line);
        }
        prog_.blocks.push_back(&n);
        break;
      }
      case StmtKind::Extends:
        // An if does not raise inner_, so extends is accepted in a top-level if but not in a loop,
        // macro or block.
        if (inner_ > 0) fail("cannot use extend from a non top-level scope", s.line);
        break;
      default:
        break;
    }
    // The bodies of an if and of an autoescape run in the scope around them; every other body
    // is a scope of its own.
    bool same_scope = s.kind == StmtKind::If || s.kind == StmtKind::Scope;
    for_each_child(
        s, [&](Expr& e) { expr(&e, soft); },
        [&](Body& b) {
          if (same_scope) {
            body(b, soft);
          } else {
            inner_body(b);
          }
        });
  }

  // Unscoped blocks are searched too, since a scoped one may sit inside them.
  static bool has_scoped_block(const Body& b) {
    bool found = false;
    for (const StmtPtr& s : b) {
      if (s->kind == StmtKind::Block && static_cast<const BlockStmt&>(*s).scoped) return true;
      for_each_body(*s, [&](const Body& inner) { found = found || has_scoped_block(inner); });
      if (found) return true;
    }
    return false;
  }

  // Names stored as "loop" anywhere in a loop body.
  static void stores_named_loop(const Body& b, std::vector<int>& lines) {
    for (const StmtPtr& s : b) {
      switch (s->kind) {
        case StmtKind::Set:
          check_loop_target(static_cast<const SetStmt&>(*s).target, lines);
          break;
        case StmtKind::SetBlock:
          check_loop_target(static_cast<const SetBlockStmt&>(*s).target, lines);
          break;
        case StmtKind::For:
          check_loop_target(static_cast<const ForStmt&>(*s).target, lines);
          break;
        case StmtKind::With:
          for (const Target& t : static_cast<const WithStmt&>(*s).targets) {
            check_loop_target(t, lines);
          }
          break;
        case StmtKind::Macro:
          if (static_cast<const MacroStmt&>(*s).def.name == "loop") lines.push_back(s->line);
          break;
        case StmtKind::Import:
          if (static_cast<const ImportStmt&>(*s).target == "loop") lines.push_back(s->line);
          break;
        case StmtKind::FromImport:
          // The second of the pair is the alias, the name actually bound: importing `loop` under
          // another name is allowed.
          for (const auto& nm : static_cast<const FromImportStmt&>(*s).names) {
            if (nm.second == "loop") lines.push_back(s->line);
          }
          break;
        default:
          break;
      }
      for_each_body(*s, [&](const Body& inner) { stores_named_loop(inner, lines); });
    }
  }

  // Every name loaded in a body, not looking into blocks (Jinja2's find_undeclared).
  static void names_in(const Expr& e, std::set<std::string>& out) {
    // Attribute and keyword argument names are plain strings in the tree, so x.caller does not
    // count as reading caller, while caller() does through its callee.
    if (e.kind == ExprKind::Name) {
      out.insert(static_cast<const NameExpr&>(e).name);
      return;
    }
    for_each_child(e, [&](const Expr& c) { names_in(c, out); });
  }

  // Names the body assigns itself are not taken out, so the result may hold more than the
  // undeclared ones.
  static void names_in(const Body& b, std::set<std::string>& out) {
    for (const StmtPtr& s : b) {
      if (s->kind == StmtKind::Block) continue;  // blocks are functions of their own
      // {% set ns.attr = ... %} reads ns
      const Target* target = s->kind == StmtKind::Set ? &static_cast<const SetStmt&>(*s).target
                             : s->kind == StmtKind::SetBlock
                                 ? &static_cast<const SetBlockStmt&>(*s).target
                                 : nullptr;
      for_each_child(
          *s, [&](const Expr& e) { names_in(e, out); },
          [&](const Body& inner) { names_in(inner, out); });
      if (target && target->kind == Target::Kind::NSRef) out.insert(target->name);
    }
  }

  // A body that runs in a scope of its own (loop, macro, block, ...).
  void inner_body(Body& b) {
    // A counter, not a flag, so leaving a nested scope does not look like a return to the top
    // level. A throw skips the decrement, which is harmless because the Resolver is dropped with
    // it.
    ++inner_;
    body(b, false);
    --inner_;
  }

  Program& prog_;
  // The tree keeps pointers to the filters and tests found here, so they must outlive the Program.
  const Registry& reg_;
  int inner_ = 0;
};

}  // namespace

// When this throws, the Program is left partly filled in and must not be rendered.
void check(Program& prog, const Registry& registry) {
  Resolver(prog, registry).run();
}

}  // namespace jinja::detail
