#include "jinja/detail/parser.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "jinja/detail/check.hpp"
#include "jinja/detail/lexer.hpp"
#include "jinja/detail/scopes.hpp"
#include "jinja/runtime.hpp"
#include "value/number.hpp"
#include "value/text.hpp"

namespace jinja::detail {

namespace {

// A token expectation as Jinja2 writes it: a type, or a name with a given value.
struct Want {
  Tok type;
  const char* name = nullptr;  // for Tok::Name: the keyword
};

std::string describe_want(const Want& w) {
  return w.name ? std::string(w.name) : describe(w.type);
}

bool is_tag_keyword(std::string_view v) {
  static const char* kw[] = {"for",     "if",   "block",  "extends", "print", "macro",
                             "include", "from", "import", "set",     "with",  "autoescape"};
  for (const char* k : kw) {
    if (v == k) return true;
  }
  return false;
}

class Parser {
 public:
  Parser(Program& prog, std::vector<Token> tokens, const Limits& limits)
      : prog_(prog), toks_(std::move(tokens)), limits_(limits) {}

  Body parse() { return subparse(nullptr); }

 private:
  // ----- token stream
  const Token& cur() const { return toks_[i_]; }
  const Token& look() const { return toks_[std::min(i_ + 1, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  void skip(int n = 1) {
    for (int k = 0; k < n; ++k) next();
  }
  static bool test(const Token& t, const Want& w) {
    return t.type == w.type && (!w.name || t.value == w.name);
  }
  bool test_name(std::string_view v) const { return cur().type == Tok::Name && cur().value == v; }
  bool skip_if(Tok t) {
    if (cur().type == t) {
      next();
      return true;
    }
    return false;
  }
  bool skip_name(std::string_view v) {
    if (test_name(v)) {
      next();
      return true;
    }
    return false;
  }
  const Token& expect(const Want& w) {
    if (!test(cur(), w)) {
      std::string e = describe_want(w);
      if (cur().type == Tok::Eof) {
        fail("unexpected end of template, expected '" + e + "'.", cur().line);
      }
      fail("expected token '" + e + "', got '" + describe(cur()) + "'", cur().line);
    }
    return next();
  }
  const Token& expect(Tok t) { return expect(Want{t}); }
  const Token& expect_name(const char* v) { return expect(Want{Tok::Name, v}); }

  [[noreturn]] void fail(const std::string& msg, int line) {
    syntax_error(msg, prog_.name, prog_.source, line, cur().offset);
  }

  // ----- end-of-template and unknown-tag messages, as Jinja2 words them
  [[noreturn]] void fail_ut_eof(const std::string* name,
                                const std::vector<const std::vector<Want>*>& stack, int line) {
    std::set<std::string> expected;
    for (const auto* exprs : stack) {
      for (const Want& w : *exprs) expected.insert(describe_want(w));
    }
    std::string currently;
    if (!stack.empty()) {
      bool first = true;
      for (const Want& w : *stack.back()) {
        if (!first) currently += " or ";
        currently += "'" + describe_want(w) + "'";
        first = false;
      }
    }
    std::string msg =
        name ? "Encountered unknown tag '" + *name + "'." : "Unexpected end of template.";
    if (!currently.empty()) {
      if (name && expected.count(*name)) {
        msg +=
            " You probably made a nesting mistake. Jinja is expecting this tag, but currently "
            "looking for " +
            currently + ".";
      } else {
        msg += " Jinja was looking for the following tags: " + currently + ".";
      }
    }
    if (!tag_stack_.empty()) {
      msg += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    }
    fail(msg, line);
  }
  [[noreturn]] void fail_unknown_tag(const std::string& name, int line) {
    fail_ut_eof(&name, end_stack_, line);
  }
  [[noreturn]] void fail_eof(const std::vector<Want>* end_tokens, int line) {
    auto stack = end_stack_;
    if (end_tokens) stack.push_back(end_tokens);
    fail_ut_eof(nullptr, stack, line);
  }

  // Operator chains (a + b + c, a.b.c, x|f|g) nest one node per link without recursing while
  // parsing, so each link counts towards the expression depth until the chain is done.
  struct ChainGuard {
    ChainGuard(int& d, int limit) : d_(d), limit_(limit) {}
    void link() {
      ++links_;
      if (++d_ > limit_) {
        throw value::DepthError("template expression nested deeper than " + std::to_string(limit_) +
                                " levels");
      }
    }
    ~ChainGuard() { d_ -= links_; }
    int& d_;
    int limit_;
    int links_ = 0;
  };
  ChainGuard chain() { return ChainGuard(expr_depth_, limits_.max_expression_depth); }

  // ----- statements
  Body subparse(const std::vector<Want>* end_tokens) {
    value::DepthGuard g(stmt_depth_, limits_.max_statement_depth, "template statements");
    Body body;
    std::unique_ptr<OutputStmt> data;
    if (end_tokens) end_stack_.push_back(end_tokens);
    struct Pop {
      Parser* p;
      bool on;
      ~Pop() {
        if (on) p->end_stack_.pop_back();
      }
    } pop{this, end_tokens != nullptr};
    auto flush = [&] {
      if (data) body.push_back(std::move(data));
      data.reset();
    };
    auto add = [&](OutputItem item) {
      if (!item.expr && item.text.size() <= sizeof item.short_bytes) {
        item.short_text = true;
        std::memcpy(item.short_bytes, item.text.data(), item.text.size());
      }
      if (!data) data = std::make_unique<OutputStmt>(item.line);
      data->items.push_back(std::move(item));
    };
    while (cur().type != Tok::Eof) {
      const Token& t = cur();
      if (t.type == Tok::Data) {
        add(OutputItem{t.value, nullptr, t.line, false, {}});
        next();
      } else if (t.type == Tok::VariableBegin) {
        next();
        int line = cur().line;
        ExprPtr e = parse_tuple(false, true, nullptr, false);
        add(OutputItem{"", std::move(e), line, false, {}});
        expect(Tok::VariableEnd);
      } else if (t.type == Tok::BlockBegin) {
        flush();
        next();
        if (end_tokens) {
          for (const Want& w : *end_tokens) {
            if (test(cur(), w)) return body;
          }
        }
        parse_statement(body);
        expect(Tok::BlockEnd);
      } else {
        fail("internal parsing error", t.line);
      }
    }
    flush();
    return body;
  }

  void parse_statement(Body& out) {
    const Token& token = cur();
    if (token.type != Tok::Name) fail("tag name expected", token.line);
    std::string v = token.value;
    if (is_tag_keyword(v) || v == "call" || v == "filter") {
      tag_stack_.push_back(v);
      struct Pop {
        std::vector<std::string>& s;
        ~Pop() { s.pop_back(); }
      } pop{tag_stack_};
      if (v == "for") {
        out.push_back(parse_for());
      } else if (v == "if") {
        out.push_back(parse_if());
      } else if (v == "block") {
        out.push_back(parse_block());
      } else if (v == "extends") {
        out.push_back(parse_extends());
      } else if (v == "print") {
        out.push_back(parse_print());
      } else if (v == "macro") {
        out.push_back(parse_macro());
      } else if (v == "include") {
        out.push_back(parse_include());
      } else if (v == "from") {
        out.push_back(parse_from());
      } else if (v == "import") {
        out.push_back(parse_import());
      } else if (v == "set") {
        out.push_back(parse_set());
      } else if (v == "with") {
        out.push_back(parse_with());
      } else if (v == "autoescape") {
        out.push_back(parse_autoescape());
      } else if (v == "call") {
        out.push_back(parse_call_block());
      } else {
        out.push_back(parse_filter_block());
      }
      return;
    }
    fail_unknown_tag(v, token.line);
  }

  Body parse_statements(const std::vector<Want>& end_tokens, bool drop_needle) {
    skip_if(Tok::Colon);
    expect(Tok::BlockEnd);
    Body result = subparse(&end_tokens);
    if (cur().type == Tok::Eof) fail_eof(&end_tokens, cur().line);
    if (drop_needle) next();
    return result;
  }

  StmtPtr parse_set() {
    int line = next().line;
    auto target = parse_assign_target(true, false, nullptr, true);
    if (skip_if(Tok::Assign)) {
      auto node = std::make_unique<SetStmt>(line);
      node->target = std::move(target);
      node->value = parse_tuple(false, true, nullptr, false);
      return node;
    }
    auto node = std::make_unique<SetBlockStmt>(line);
    node->target = std::move(target);
    node->filter = parse_filter(nullptr, false);
    static const std::vector<Want> end{{Tok::Name, "endset"}};
    node->body = parse_statements(end, true);
    return node;
  }

  StmtPtr parse_for() {
    int line = expect_name("for").line;
    auto node = std::make_unique<ForStmt>(line);
    static const std::vector<Want> in_rule{{Tok::Name, "in"}};
    node->target = parse_assign_target(true, false, &in_rule, false);
    expect_name("in");
    static const std::vector<Want> rec_rule{{Tok::Name, "recursive"}};
    node->iter = parse_tuple(false, false, &rec_rule, false);
    if (skip_name("if")) node->test = parse_expression(true);
    node->recursive = skip_name("recursive");
    static const std::vector<Want> end1{{Tok::Name, "endfor"}, {Tok::Name, "else"}};
    node->body = parse_statements(end1, false);
    if (next().value != "endfor") {
      static const std::vector<Want> end2{{Tok::Name, "endfor"}};
      node->else_body = parse_statements(end2, true);
    }
    return node;
  }

  StmtPtr parse_if() {
    auto node = std::make_unique<IfStmt>(expect_name("if").line);
    int line = node->line;
    while (true) {
      IfStmt::Branch b;
      b.line = line;
      b.test = parse_tuple(false, false, nullptr, false);
      static const std::vector<Want> end{
          {Tok::Name, "elif"}, {Tok::Name, "else"}, {Tok::Name, "endif"}};
      b.body = parse_statements(end, false);
      node->branches.push_back(std::move(b));
      const Token& token = next();
      if (token.type == Tok::Name && token.value == "elif") {
        line = cur().line;
        continue;
      }
      if (token.type == Tok::Name && token.value == "else") {
        static const std::vector<Want> end2{{Tok::Name, "endif"}};
        node->else_body = parse_statements(end2, true);
      }
      break;
    }
    return node;
  }

  StmtPtr parse_with() {
    auto node = std::make_unique<WithStmt>(next().line);
    while (cur().type != Tok::BlockEnd) {
      if (!node->targets.empty()) expect(Tok::Comma);
      node->targets.push_back(parse_assign_target(true, false, nullptr, false));
      expect(Tok::Assign);
      node->values.push_back(parse_expression(true));
    }
    static const std::vector<Want> end{{Tok::Name, "endwith"}};
    node->body = parse_statements(end, true);
    return node;
  }

  StmtPtr parse_autoescape() {
    auto node = std::make_unique<ScopeStmt>(next().line);
    node->value = parse_expression(true);
    static const std::vector<Want> end{{Tok::Name, "endautoescape"}};
    node->body = parse_statements(end, true);
    return node;
  }

  StmtPtr parse_block() {
    auto node = std::make_unique<BlockStmt>(next().line);
    node->name = expect(Tok::Name).value;
    node->scoped = skip_name("scoped");
    node->required = skip_name("required");
    if (cur().type == Tok::Sub) {
      fail(
          "Block names in Jinja have to be valid Python identifiers and may not contain "
          "hyphens, use an underscore instead.",
          cur().line);
    }
    static const std::vector<Want> end{{Tok::Name, "endblock"}};
    node->body = parse_statements(end, true);
    if (node->required) {
      for (const StmtPtr& s : node->body) {
        bool ok = s->kind == StmtKind::Output;
        if (ok) {
          for (const OutputItem& it : static_cast<const OutputStmt&>(*s).items) {
            if (it.expr || !is_space_text(it.text)) ok = false;
          }
        }
        if (!ok) fail("Required blocks can only contain comments or whitespace", cur().line);
      }
    }
    if (cur().type == Tok::Name && cur().value == node->name) next();
    return node;
  }

  static bool is_space_text(const std::string& s) {
    // Python's str.isspace(): non-empty and all white space
    if (s.empty()) return false;
    std::string_view rest = value::text::strip(s);
    return rest.empty();
  }

  StmtPtr parse_extends() {
    auto node = std::make_unique<ExtendsStmt>(next().line);
    node->tmpl = parse_expression(true);
    return node;
  }

  // with/without context
  bool parse_import_context(bool dflt) {
    if ((test_name("with") || test_name("without")) && look().type == Tok::Name &&
        look().value == "context") {
      bool with = next().value == "with";
      skip();
      return with;
    }
    return dflt;
  }

  StmtPtr parse_include() {
    auto node = std::make_unique<IncludeStmt>(next().line);
    node->tmpl = parse_expression(true);
    if (test_name("ignore") && look().type == Tok::Name && look().value == "missing") {
      node->ignore_missing = true;
      skip(2);
    }
    node->with_context = parse_import_context(true);
    return node;
  }

  StmtPtr parse_import() {
    auto node = std::make_unique<ImportStmt>(next().line);
    node->tmpl = parse_expression(true);
    expect_name("as");
    node->target = parse_assign_target(true, true, nullptr, false).name;
    node->with_context = parse_import_context(false);
    return node;
  }

  StmtPtr parse_from() {
    auto node = std::make_unique<FromImportStmt>(next().line);
    node->tmpl = parse_expression(true);
    expect_name("import");
    bool have_context = false;
    auto parse_context = [&]() {
      if ((cur().value == "with" || cur().value == "without") && cur().type == Tok::Name &&
          look().type == Tok::Name && look().value == "context") {
        node->with_context = next().value == "with";
        skip();
        have_context = true;
        return true;
      }
      return false;
    };
    while (true) {
      if (!node->names.empty()) expect(Tok::Comma);
      if (cur().type == Tok::Name) {
        if (parse_context()) break;
        Target target = parse_assign_target(true, true, nullptr, false);
        if (!target.name.empty() && target.name[0] == '_') {
          assertion_error(prog_, "names starting with an underline can not be imported",
                          target.line);
        }
        if (skip_name("as")) {
          Target alias = parse_assign_target(true, true, nullptr, false);
          node->names.emplace_back(target.name, alias.name);
        } else {
          node->names.emplace_back(target.name, target.name);
        }
        if (parse_context() || cur().type != Tok::Comma) break;
      } else {
        expect(Tok::Name);
      }
    }
    if (!have_context) node->with_context = false;
    return node;
  }

  void parse_signature(MacroDef& def) {
    expect(Tok::LParen);
    while (cur().type != Tok::RParen) {
      if (!def.params.empty()) expect(Tok::Comma);
      Target arg = parse_assign_target(true, true, nullptr, false);
      if (skip_if(Tok::Assign)) {
        def.defaults.push_back(parse_expression(true));
      } else if (!def.defaults.empty()) {
        fail("non-default argument follows default argument", cur().line);
      }
      def.params.push_back(arg.name);
    }
    expect(Tok::RParen);
  }

  StmtPtr parse_call_block() {
    auto node = std::make_unique<CallBlockStmt>(next().line);
    node->def.line = node->line;
    node->def.name = "caller";
    if (cur().type == Tok::LParen) parse_signature(node->def);
    ExprPtr call = parse_expression(true);
    if (call->kind != ExprKind::Call) fail("expected call", node->line);
    node->call = std::move(call);
    static const std::vector<Want> end{{Tok::Name, "endcall"}};
    node->def.body = parse_statements(end, true);
    return node;
  }

  StmtPtr parse_filter_block() {
    auto node = std::make_unique<FilterBlockStmt>(next().line);
    node->filter = parse_filter(nullptr, true);
    static const std::vector<Want> end{{Tok::Name, "endfilter"}};
    node->body = parse_statements(end, true);
    return node;
  }

  StmtPtr parse_macro() {
    auto node = std::make_unique<MacroStmt>(next().line);
    node->def.line = node->line;
    node->def.name = parse_assign_target(true, true, nullptr, false).name;
    parse_signature(node->def);
    static const std::vector<Want> end{{Tok::Name, "endmacro"}};
    node->def.body = parse_statements(end, true);
    return node;
  }

  StmtPtr parse_print() {
    auto node = std::make_unique<OutputStmt>(next().line);
    bool first = true;
    while (cur().type != Tok::BlockEnd) {
      if (!first) expect(Tok::Comma);
      first = false;
      int line = cur().line;
      node->items.push_back(OutputItem{"", parse_expression(true), line, false, {}});
    }
    return node;
  }

  // ----- assignment targets
  static Target target_from_expr(const Expr& e, bool& ok) {
    Target t;
    t.line = e.line;
    if (e.kind == ExprKind::Name) {
      const auto& n = static_cast<const NameExpr&>(e);
      t.kind = Target::Kind::Name;
      t.name = n.name;
      // true/false/none parse as constants, never as names
    } else if (e.kind == ExprKind::Tuple) {
      t.kind = Target::Kind::Tuple;
      for (const ExprPtr& item : static_cast<const SeqExpr&>(e).items) {
        t.items.push_back(target_from_expr(*item, ok));
      }
    } else {
      ok = false;
    }
    return t;
  }

  static std::string node_type_name(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Const:
        return "const";
      case ExprKind::Getattr:
        return "getattr";
      case ExprKind::Getitem:
        return "getitem";
      case ExprKind::Call:
        return "call";
      case ExprKind::List:
        return "list";
      case ExprKind::Dict:
        return "dict";
      case ExprKind::Filter:
        return "filter";
      case ExprKind::Test:
        return "test";
      default:
        return "expr";
    }
  }

  Target parse_assign_target(bool with_tuple, bool name_only, const std::vector<Want>* extra_end,
                             bool with_namespace) {
    if (with_namespace && look().type == Tok::Dot) {
      const Token& token = expect(Tok::Name);
      Target t;
      t.kind = Target::Kind::NSRef;
      t.name = token.value;
      t.line = token.line;
      next();  // dot
      t.attr = expect(Tok::Name).value;
      return t;
    }
    if (name_only) {
      const Token& token = expect(Tok::Name);
      Target t;
      t.name = token.value;
      t.line = token.line;
      return t;
    }
    ExprPtr e = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    bool ok = true;
    Target t = target_from_expr(*e, ok);
    if (!ok) {
      // Jinja2 names the offending node type; a nested one names the inner node.
      const Expr* bad = e.get();
      if (e->kind == ExprKind::Tuple) {
        for (const ExprPtr& item : static_cast<const SeqExpr&>(*e).items) {
          bool inner_ok = true;
          target_from_expr(*item, inner_ok);
          if (!inner_ok) {
            bad = e.get();
            break;
          }
        }
      }
      std::string what = bad->kind == ExprKind::Tuple ? "tuple" : node_type_name(*bad);
      fail("can't assign to '" + what + "'", e->line);
    }
    return t;
  }

  // ----- expressions
  ExprPtr parse_expression(bool with_condexpr) {
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  ExprPtr parse_condexpr() {
    int line = cur().line;
    ExprPtr expr1 = parse_or();
    ChainGuard links = chain();
    while (skip_name("if")) {
      links.link();
      ExprPtr expr2 = parse_or();
      ExprPtr expr3;
      if (skip_name("else")) {
        value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
        expr3 = parse_condexpr();
      }
      auto node = std::make_unique<CondExpr>(line);
      node->then = std::move(expr1);
      node->test = std::move(expr2);
      node->otherwise = std::move(expr3);
      node->missing_else =
          make_undefined_hint("the inline if-expression on line " + std::to_string(line) +
                              (prog_.named ? " in '" + prog_.name + "'" : "") +
                              " evaluated to false and no else section was defined.");
      expr1 = std::move(node);
      line = cur().line;
    }
    return expr1;
  }

  ExprPtr parse_or() {
    int line = cur().line;
    ExprPtr left = parse_and();
    ChainGuard links = chain();
    while (skip_name("or")) {
      links.link();
      ExprPtr right = parse_and();
      left = std::make_unique<BinaryExpr>(ExprKind::Or, BinOp::Add, std::move(left),
                                          std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_and() {
    int line = cur().line;
    ExprPtr left = parse_not();
    ChainGuard links = chain();
    while (skip_name("and")) {
      links.link();
      ExprPtr right = parse_not();
      left = std::make_unique<BinaryExpr>(ExprKind::And, BinOp::Add, std::move(left),
                                          std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_not() {
    if (test_name("not")) {
      int line = next().line;
      value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
      return std::make_unique<UnaryExpr>(ExprKind::Not, parse_not(), line);
    }
    return parse_compare();
  }

  ExprPtr parse_compare() {
    int line = cur().line;
    ExprPtr expr = parse_math1();
    std::unique_ptr<CompareExpr> cmp;
    while (true) {
      Tok t = cur().type;
      CmpOp op;
      if (t == Tok::Eq || t == Tok::Ne || t == Tok::Lt || t == Tok::LtEq || t == Tok::Gt ||
          t == Tok::GtEq) {
        next();
        op = t == Tok::Eq     ? CmpOp::Eq
             : t == Tok::Ne   ? CmpOp::Ne
             : t == Tok::Lt   ? CmpOp::Lt
             : t == Tok::LtEq ? CmpOp::LtEq
             : t == Tok::Gt   ? CmpOp::Gt
                              : CmpOp::GtEq;
      } else if (skip_name("in")) {
        op = CmpOp::In;
      } else if (test_name("not") && look().type == Tok::Name && look().value == "in") {
        skip(2);
        op = CmpOp::NotIn;
      } else {
        break;
      }
      if (!cmp) {
        cmp = std::make_unique<CompareExpr>(line);
        cmp->first = std::move(expr);
      }
      cmp->rest.emplace_back(op, parse_math1());
      line = cur().line;
    }
    if (!cmp) return expr;
    cmp->line = line;
    return cmp;
  }

  static BinOp math_op(Tok t) {
    switch (t) {
      case Tok::Add:
        return BinOp::Add;
      case Tok::Sub:
        return BinOp::Sub;
      case Tok::Mul:
        return BinOp::Mul;
      case Tok::Div:
        return BinOp::Div;
      case Tok::FloorDiv:
        return BinOp::FloorDiv;
      default:
        return BinOp::Mod;
    }
  }

  ExprPtr parse_math1() {
    int line = cur().line;
    ExprPtr left = parse_concat();
    ChainGuard links = chain();
    while (cur().type == Tok::Add || cur().type == Tok::Sub) {
      links.link();
      BinOp op = math_op(next().type);
      ExprPtr right = parse_concat();
      left = std::make_unique<BinaryExpr>(ExprKind::Binary, op, std::move(left), std::move(right),
                                          line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_concat() {
    int line = cur().line;
    ExprPtr first = parse_math2();
    if (cur().type != Tok::Tilde) return first;
    auto node = std::make_unique<SeqExpr>(ExprKind::Concat, line);
    node->items.push_back(std::move(first));
    while (cur().type == Tok::Tilde) {
      next();
      node->items.push_back(parse_math2());
    }
    return node;
  }

  ExprPtr parse_math2() {
    int line = cur().line;
    ExprPtr left = parse_pow();
    ChainGuard links = chain();
    while (cur().type == Tok::Mul || cur().type == Tok::Div || cur().type == Tok::FloorDiv ||
           cur().type == Tok::Mod) {
      links.link();
      BinOp op = math_op(next().type);
      ExprPtr right = parse_pow();
      left = std::make_unique<BinaryExpr>(ExprKind::Binary, op, std::move(left), std::move(right),
                                          line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_pow() {
    int line = cur().line;
    ExprPtr left = parse_unary(true);
    ChainGuard links = chain();
    while (cur().type == Tok::Pow) {
      links.link();
      next();
      ExprPtr right = parse_unary(true);
      left = std::make_unique<BinaryExpr>(ExprKind::Binary, BinOp::Pow, std::move(left),
                                          std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    Tok t = cur().type;
    int line = cur().line;
    ExprPtr node;
    if (t == Tok::Sub) {
      next();
      node = std::make_unique<UnaryExpr>(ExprKind::Neg, parse_unary(false), line);
    } else if (t == Tok::Add) {
      next();
      node = std::make_unique<UnaryExpr>(ExprKind::Pos, parse_unary(false), line);
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    const Token& token = cur();
    int line = token.line;
    if (token.type == Tok::Name) {
      const std::string& v = token.value;
      ExprPtr node;
      if (v == "true" || v == "True") {
        node = std::make_unique<ConstExpr>(value::Value(true), line);
      } else if (v == "false" || v == "False") {
        node = std::make_unique<ConstExpr>(value::Value(false), line);
      } else if (v == "none" || v == "None") {
        node = std::make_unique<ConstExpr>(value::Value(), line);
      } else {
        node = std::make_unique<NameExpr>(v, line);
      }
      next();
      return node;
    }
    if (token.type == Tok::String) {
      std::string buf = next().value;
      while (cur().type == Tok::String) buf += next().value;
      return std::make_unique<ConstExpr>(value::Value(std::move(buf)), line);
    }
    if (token.type == Tok::Integer) {
      std::string text = next().value;
      int base = 10;
      std::string_view digits = text;
      if (text.size() > 1 && text[0] == '0') {
        char p = static_cast<char>(text[1] | 0x20);
        if (p == 'b' || p == 'o' || p == 'x') {
          base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
          digits = std::string_view(text).substr(2);
        }
      }
      return std::make_unique<ConstExpr>(value::Value(value::Int::parse(digits, base)), line);
    }
    if (token.type == Tok::Float) {
      std::string text = next().value;
      return std::make_unique<ConstExpr>(value::Value(value::decimal_to_double(text)), line);
    }
    if (token.type == Tok::LParen) {
      next();
      ExprPtr node = parse_tuple(false, true, nullptr, true);
      expect(Tok::RParen);
      return node;
    }
    if (token.type == Tok::LBracket) return parse_list();
    if (token.type == Tok::LBrace) return parse_dict();
    fail("unexpected '" + describe(token) + "'", token.line);
  }

  bool is_tuple_end(const std::vector<Want>* extra) const {
    Tok t = cur().type;
    if (t == Tok::VariableEnd || t == Tok::BlockEnd || t == Tok::RParen) return true;
    if (extra) {
      for (const Want& w : *extra) {
        if (test(cur(), w)) return true;
      }
    }
    return false;
  }

  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const std::vector<Want>* extra_end,
                      bool explicit_parentheses) {
    int line = cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect(Tok::Comma);
      if (is_tuple_end(extra_end)) break;
      if (simplified) {
        args.push_back(parse_primary());
      } else {
        args.push_back(parse_expression(with_condexpr));
      }
      if (cur().type == Tok::Comma) {
        is_tuple = true;
      } else {
        break;
      }
      line = cur().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parentheses) {
        fail("Expected an expression, got '" + describe(cur()) + "'", cur().line);
      }
    }
    auto node = std::make_unique<SeqExpr>(ExprKind::Tuple, line);
    node->items = std::move(args);
    return node;
  }

  ExprPtr parse_list() {
    const Token& token = expect(Tok::LBracket);
    auto node = std::make_unique<SeqExpr>(ExprKind::List, token.line);
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    while (cur().type != Tok::RBracket) {
      if (!node->items.empty()) expect(Tok::Comma);
      if (cur().type == Tok::RBracket) break;
      node->items.push_back(parse_expression(true));
    }
    expect(Tok::RBracket);
    return node;
  }

  ExprPtr parse_dict() {
    const Token& token = expect(Tok::LBrace);
    auto node = std::make_unique<DictExpr>(token.line);
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    while (cur().type != Tok::RBrace) {
      if (!node->items.empty()) expect(Tok::Comma);
      if (cur().type == Tok::RBrace) break;
      ExprPtr key = parse_expression(true);
      expect(Tok::Colon);
      ExprPtr value = parse_expression(true);
      node->items.emplace_back(std::move(key), std::move(value));
    }
    expect(Tok::RBrace);
    return node;
  }

  ExprPtr parse_postfix(ExprPtr node) {
    ChainGuard links = chain();
    while (true) {
      links.link();
      Tok t = cur().type;
      if (t == Tok::Dot || t == Tok::LBracket) {
        node = parse_subscript(std::move(node));
      } else if (t == Tok::LParen) {
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  ExprPtr parse_filter_expr(ExprPtr node) {
    ChainGuard links = chain();
    while (true) {
      links.link();
      Tok t = cur().type;
      if (t == Tok::Pipe) {
        node = parse_filter(std::move(node), false);
      } else if (t == Tok::Name && cur().value == "is") {
        node = parse_test(std::move(node));
      } else if (t == Tok::LParen) {
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  ExprPtr parse_subscript(ExprPtr node) {
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    const Token& token = next();
    int line = token.line;
    if (token.type == Tok::Dot) {
      const Token& attr = cur();
      next();
      if (attr.type == Tok::Name) {
        return std::make_unique<GetattrExpr>(std::move(node), attr.value, line);
      }
      if (attr.type != Tok::Integer) fail("expected name or number", attr.line);
      ExprPtr arg =
          std::make_unique<ConstExpr>(value::Value(value::Int::parse(attr.value, 10)), attr.line);
      return std::make_unique<GetitemExpr>(std::move(node), std::move(arg), line);
    }
    // "["
    std::vector<ExprPtr> args;
    while (cur().type != Tok::RBracket) {
      if (!args.empty()) expect(Tok::Comma);
      args.push_back(parse_subscribed());
    }
    expect(Tok::RBracket);
    ExprPtr arg;
    if (args.size() == 1) {
      arg = std::move(args[0]);
    } else {
      auto t = std::make_unique<SeqExpr>(ExprKind::Tuple, line);
      t->items = std::move(args);
      arg = std::move(t);
    }
    return std::make_unique<GetitemExpr>(std::move(node), std::move(arg), line);
  }

  ExprPtr parse_subscribed() {
    int line = cur().line;
    auto slice = std::make_unique<SliceExpr>(line);
    if (cur().type == Tok::Colon) {
      next();
    } else {
      ExprPtr node = parse_expression(true);
      if (cur().type != Tok::Colon) return node;
      next();
      slice->start = std::move(node);
    }
    if (cur().type == Tok::Colon) {
      // stop stays empty
    } else if (cur().type != Tok::RBracket && cur().type != Tok::Comma) {
      slice->stop = parse_expression(true);
    }
    if (cur().type == Tok::Colon) {
      next();
      if (cur().type != Tok::RBracket && cur().type != Tok::Comma) {
        slice->step = parse_expression(true);
      }
    }
    return slice;
  }

  CallArgs parse_call_args() {
    const Token& token = expect(Tok::LParen);
    int line = token.line;
    CallArgs ca;
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (cur().type != Tok::RParen) {
      if (require_comma) {
        expect(Tok::Comma);
        if (cur().type == Tok::RParen) break;
      }
      if (cur().type == Tok::Mul) {
        ensure(!ca.dyn_args && !ca.dyn_kwargs);
        next();
        ca.dyn_args = parse_expression(true);
      } else if (cur().type == Tok::Pow) {
        ensure(!ca.dyn_kwargs);
        next();
        ca.dyn_kwargs = parse_expression(true);
      } else if (cur().type == Tok::Name && look().type == Tok::Assign) {
        ensure(!ca.dyn_kwargs);
        std::string key = cur().value;
        skip(2);
        ca.kwargs.push_back(KeywordArg{std::move(key), parse_expression(true)});
      } else {
        ensure(!ca.dyn_args && !ca.dyn_kwargs && ca.kwargs.empty());
        ca.args.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect(Tok::RParen);
    return ca;
  }

  ExprPtr parse_call(ExprPtr node) {
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    auto call = std::make_unique<CallExpr>(cur().line);
    call->args = parse_call_args();
    call->callee = std::move(node);
    return call;
  }

  ExprPtr parse_filter(ExprPtr node, bool start_inline) {
    ChainGuard links = chain();
    while (cur().type == Tok::Pipe || start_inline) {
      links.link();
      if (!start_inline) next();
      const Token& token = expect(Tok::Name);
      auto f = std::make_unique<FilterExpr>(ExprKind::Filter, token.line);
      f->name = token.value;
      while (cur().type == Tok::Dot) {
        next();
        f->name += "." + expect(Tok::Name).value;
      }
      if (cur().type == Tok::LParen) f->args = parse_call_args();
      f->input = std::move(node);
      node = std::move(f);
      start_inline = false;
    }
    return node;
  }

  ExprPtr parse_test(ExprPtr node) {
    value::DepthGuard g(expr_depth_, limits_.max_expression_depth, "template expression");
    const Token& token = next();
    int line = token.line;
    bool negated = false;
    if (test_name("not")) {
      next();
      negated = true;
    }
    auto t = std::make_unique<FilterExpr>(ExprKind::Test, line);
    t->name = expect(Tok::Name).value;
    while (cur().type == Tok::Dot) {
      next();
      t->name += "." + expect(Tok::Name).value;
    }
    Tok c = cur().type;
    if (c == Tok::LParen) {
      t->args = parse_call_args();
    } else if ((c == Tok::Name || c == Tok::String || c == Tok::Integer || c == Tok::Float ||
                c == Tok::LBracket || c == Tok::LBrace) &&
               !test_name("else") && !test_name("or") && !test_name("and")) {
      if (test_name("is")) fail("You cannot chain multiple tests with is", cur().line);
      ExprPtr arg = parse_postfix(parse_primary());
      t->args.args.push_back(std::move(arg));
    }
    t->input = std::move(node);
    if (negated) return std::make_unique<UnaryExpr>(ExprKind::Not, std::move(t), line);
    return t;
  }

  Program& prog_;
  std::vector<Token> toks_;
  const Limits& limits_;
  size_t i_ = 0;
  int expr_depth_ = 0;
  int stmt_depth_ = 0;
  std::vector<std::string> tag_stack_;
  std::vector<const std::vector<Want>*> end_stack_;
};

}  // namespace

std::shared_ptr<Program> compile(std::string_view text, std::string name, std::string filename,
                                 bool named, const Options& options, const Limits& limits,
                                 const Registry& registry) {
  auto prog = std::make_shared<Program>();
  prog->name = std::move(name);
  prog->filename = std::move(filename);
  prog->named = named;
  prog->source = normalise_source(text, options.keep_trailing_newline);
  std::vector<Token> tokens = tokenize(prog->source, options, prog->name);
  Parser parser(*prog, std::move(tokens), limits);
  prog->body = parser.parse();
  check(*prog, registry);
  analyse_scopes(*prog);
  return prog;
}

}  // namespace jinja::detail
