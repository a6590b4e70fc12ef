/*
 * Works out, for the scopes of a parsed template, which local names have no value yet on entry,
 * and writes those lists into the syntax tree. SymbolPass walks one scope's statements in order
 * and records in a Symbols table how names are first used. Nested scopes are queued through
 * later() and walked by frame() once the parent's table is complete, looking outward through the
 * parent pointers. nested_ and frame_ hold the current queue and table, so later() works only
 * inside a frame() call.
 */
#include "jinja/detail/scopes.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail {

namespace {

// One Symbols table per scope, filled statement by statement as Jinja2's symbol visitor does.
class SymbolPass {
 public:
  explicit SymbolPass(Program& p) : prog_(p) {}

  void run() {
    prog_.unbound = frame(nullptr, [&](Symbols& sym) {
      for (StmtPtr& st : prog_.body) stmt(*st, sym);
    });
  }

 private:
  // What a name refers to in a scope: the outer scopes' (or the context's) value; a local one
  // assigned later, undefined until then; a local bound on entry (parameter, loop target).
  enum class Action { Resolve, Unbound, Param };

  struct Symbols {
    explicit Symbols(const Symbols* p) : parent(p) {}
    const Symbols* parent;
    std::map<std::string, Action, std::less<>> refs;
    std::set<std::string, std::less<>> stores;

    bool find_ref(std::string_view n) const {
      for (const Symbols* s = this; s; s = s->parent) {
        if (s->refs.count(n)) return true;
      }
      return false;
    }
    void load(std::string_view n) {
      if (!find_ref(n)) refs.emplace(std::string(n), Action::Resolve);
    }
    // The first use decides. Reading x and then setting it leaves x as Resolve, because the read
    // came first; setting it alone makes x Unbound, unless an outer scope refers to x.
    void store(std::string_view n) {
      stores.emplace(n);
      if (refs.count(n)) return;
      refs.emplace(std::string(n),
                   parent && parent->find_ref(n) ? Action::Resolve : Action::Unbound);
    }
    void param(std::string_view n) {
      stores.emplace(n);
      refs[std::string(n)] = Action::Param;
    }
    // A name stored in only some branches of an if keeps reading from outside until stored.
    void branch_update(const std::vector<Symbols>& branches) {
      // Counting has to come before the merge, which adds the branches' stores to this table's
      // own.
      std::map<std::string, size_t> counts;
      for (const Symbols& b : branches) {
        for (const std::string& t : b.stores) {
          // Names this scope has already stored are left out, so a parameter set in one branch
          // stays Param instead of turning into Resolve.
          if (!stores.count(t)) ++counts[t];
        }
      }
      for (const Symbols& b : branches) {
        for (const auto& [k, v] : b.refs) refs[k] = v;
        stores.insert(b.stores.begin(), b.stores.end());
      }
      for (const auto& [name, n] : counts) {
        // A name stored in all the branches keeps the entry merged last, the one from the final
        // branch.
        if (n != branches.size()) refs[name] = Action::Resolve;
      }
    }
    std::vector<std::string> unbound() const {
      std::vector<std::string> out;
      for (const auto& [k, v] : refs) {
        if (v == Action::Unbound) out.push_back(k);
      }
      return out;
    }
  };

  // Analyses one scope: first every statement at its own level, then the scopes nested in it,
  // which see the complete list of names their parent refers to (as Jinja2 compiles them).
  template <class F>
  std::vector<std::string> frame(const Symbols* parent, F&& visit_level) {
    Symbols sym(parent);
    std::vector<std::function<void()>> nested;
    auto* saved_nested = nested_;
    const Symbols* saved_frame = frame_;
    nested_ = &nested;
    frame_ = &sym;
    visit_level(sym);
    // The order matters when a macro sets x and the scope around it sets x further down: the
    // parent already refers to x by now, so the macro records Resolve, not Unbound. The queued
    // calls point at sym, so they must run before this function returns.
    for (size_t k = 0; k < nested.size(); ++k) nested[k]();
    nested_ = saved_nested;
    frame_ = saved_frame;
    return sym.unbound();
  }
  // A scope nested in the one being analysed, to be analysed once that one is complete.
  template <class F>
  void later(F&& f) {
    const Symbols* parent = frame_;
    nested_->push_back([parent, f]() { f(parent); });
  }

  void target(const Target& t, Symbols& sym, bool as_param) {
    // Assigning to an attribute reads the namespace variable and makes no local name of it.
    if (t.kind == Target::Kind::NSRef) {
      sym.load(t.name);
    } else if (t.kind == Target::Kind::Name) {
      if (as_param) {
        sym.param(t.name);
      } else {
        sym.store(t.name);
      }
    } else {
      for (const Target& i : t.items) target(i, sym, as_param);
    }
  }

  void expr(const Expr* e, Symbols& sym) {
    if (!e) return;
    if (e->kind == ExprKind::Name) {
      sym.load(static_cast<const NameExpr*>(e)->name);
      return;
    }
    for_each_child(*e, [&](const Expr& c) { expr(&c, sym); });
  }

  void body(Body& b, Symbols& sym) {
    for (StmtPtr& st : b) stmt(*st, sym);
  }

  void macro(MacroDef& d) {
    later([this, &d](const Symbols* parent) {
      d.unbound = frame(parent, [&](Symbols& sym) {
        // Parameters go in before defaults and body, so a default that names a parameter finds
        // that entry and not an outer variable.
        for (const std::string& p : d.params) sym.param(p);
        if (d.caller && !d.explicit_caller) sym.param("caller");
        if (d.catch_kwargs) sym.param("kwargs");
        if (d.catch_varargs) sym.param("varargs");
        for (const ExprPtr& e : d.defaults) expr(e.get(), sym);
        body(d.body, sym);
      });
      d.param_keys.clear();
      // For parameters a, b, a the third equals the first at j = 0 and clears the flag. A
      // parameter called caller, kwargs or varargs clears it by itself.
      d.distinct_params = true;
      for (size_t i = 0; i < d.params.size(); ++i) {
        const std::string& p = d.params[i];
        d.param_keys.push_back(name_key(p));
        if (p == "caller" || p == "kwargs" || p == "varargs") d.distinct_params = false;
        for (size_t j = 0; j < i; ++j) {
          if (d.params[j] == p) d.distinct_params = false;
        }
        for (const std::string& u : d.unbound) {
          if (u == p) d.distinct_params = false;
        }
      }
    });
  }

  // One statement as seen from the scope it stands in; scopes of its own are analysed apart.
  void stmt(Stmt& st, Symbols& sym) {
    switch (st.kind) {
      case StmtKind::Output:
        for (const OutputItem& it : static_cast<const OutputStmt&>(st).items)
          expr(it.expr.get(), sym);
        return;
      case StmtKind::If: {
        auto& n = static_cast<IfStmt&>(st);
        if_branches(n, sym);
        return;
      }
      case StmtKind::For: {
        auto& n = static_cast<ForStmt&>(st);
        // The iterable is read in the outer scope, so a loop over x whose target is also x takes
        // the outer x.
        expr(n.iter.get(), sym);
        later([this, &n](const Symbols* parent) {
          n.body_unbound = frame(parent, [&](Symbols& inner) {
            target(n.target, inner, true);
            if (n.uses_loop) inner.param("loop");
            body(n.body, inner);
          });
          // The returned list is dropped, but the walk still has to fill in the scopes nested in
          // the else body. It has its own table, without the loop's targets.
          frame(parent, [&](Symbols& inner) { body(n.else_body, inner); });
        });
        return;
      }
      case StmtKind::Set: {
        auto& n = static_cast<SetStmt&>(st);
        // The value comes before the target: when x is set from x itself, the read leaves x as
        // Resolve, while storing first could make it Unbound.
        expr(n.value.get(), sym);
        target(n.target, sym, false);
        return;
      }
      case StmtKind::SetBlock: {
        auto& n = static_cast<SetBlockStmt&>(st);
        later([this, &n](const Symbols* parent) {
          n.unbound = frame(parent, [&](Symbols& inner) { body(n.body, inner); });
        });
        target(n.target, sym, false);
        return;
      }
      case StmtKind::Macro: {
        auto& n = static_cast<MacroStmt&>(st);
        // The name belongs to the surrounding scope and is there before the body is walked, so a
        // macro that calls itself finds it.
        sym.store(n.def.name);
        macro(n.def);
        return;
      }
      case StmtKind::CallBlock: {
        auto& n = static_cast<CallBlockStmt&>(st);
        expr(n.call.get(), sym);
        macro(n.def);
        return;
      }
      case StmtKind::FilterBlock: {
        auto& n = static_cast<FilterBlockStmt&>(st);
        expr(n.filter.get(), sym);
        later([this, &n](const Symbols* parent) {
          n.unbound = frame(parent, [&](Symbols& inner) { body(n.body, inner); });
        });
        return;
      }
      case StmtKind::With: {
        auto& n = static_cast<WithStmt&>(st);
        // The values are all read outside the new scope, so with a = 1 and b = a, b gets the outer
        // a.
        for (const ExprPtr& v : n.values) expr(v.get(), sym);
        later([this, &n](const Symbols* parent) {
          n.unbound = frame(parent, [&](Symbols& inner) {
            for (const Target& t : n.targets) target(t, inner, true);
            body(n.body, inner);
          });
        });
        return;
      }
      case StmtKind::Block: {
        auto& n = static_cast<BlockStmt&>(st);
        // blocks see the context, not the scopes around them
        later([this, &n](const Symbols*) {
          // With no parent, a name first used in the block by setting it is Unbound even if the
          // surrounding template sets it too.
          n.unbound = frame(nullptr, [&](Symbols& inner) { body(n.body, inner); });
        });
        return;
      }
      case StmtKind::Extends:
        expr(static_cast<const ExtendsStmt&>(st).tmpl.get(), sym);
        return;
      case StmtKind::Include:
        expr(static_cast<const IncludeStmt&>(st).tmpl.get(), sym);
        return;
      case StmtKind::Import: {
        auto& n = static_cast<ImportStmt&>(st);
        expr(n.tmpl.get(), sym);
        sym.store(n.target);
        return;
      }
      case StmtKind::FromImport: {
        auto& n = static_cast<FromImportStmt&>(st);
        expr(n.tmpl.get(), sym);
        for (const auto& nm : n.names) sym.store(nm.second);
        return;
      }
      case StmtKind::Scope: {
        auto& n = static_cast<ScopeStmt&>(st);
        later([this, &n](const Symbols* parent) {
          n.unbound = frame(parent, [&](Symbols& inner) {
            expr(n.value.get(), inner);
            body(n.body, inner);
          });
        });
        return;
      }
    }
  }

  // Jinja2 keeps the elifs as a list of ifs without else: the if's body, the elif list and
  // the else are the three branches.
  void if_branches(IfStmt& n, Symbols& sym) {
    expr(n.branches[0].test.get(), sym);
    // Each branch starts from a copy that already knows the names in the test. Scopes queued
    // inside a branch get frame_ as their parent, not the copy, which is gone by the time they
    // run.
    std::vector<Symbols> branches(3, sym);
    body(n.branches[0].body, branches[0]);
    for (size_t k = 1; k < n.branches.size(); ++k) {
      // Elif tests and bodies gather in branches[1]. Without an elif it stays a plain copy, so x
      // newly set in both the if and the else counts 2 of 3 and becomes Resolve.
      Symbols& outer = branches[1];
      expr(n.branches[k].test.get(), outer);
      std::vector<Symbols> inner(3, outer);
      body(n.branches[k].body, inner[0]);
      outer.branch_update(inner);
    }
    body(n.else_body, branches[2]);
    sym.branch_update(branches);
  }

  Program& prog_;
  std::vector<std::function<void()>>* nested_ = nullptr;
  const Symbols* frame_ = nullptr;
};

}  // namespace

void analyse_scopes(Program& prog) {
  SymbolPass(prog).run();
}

}  // namespace jinja::detail
