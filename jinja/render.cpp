#include "jinja/detail/render.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>

#include "value/ops.hpp"

namespace jinja {

namespace {
thread_local ErrorLocation t_error;
thread_local bool t_error_set = false;
}  // namespace

ErrorLocation last_error_location() {
  return t_error_set ? t_error : ErrorLocation{};
}

namespace detail {

namespace {

using value::TextView;
using value::Value;

// ---------------------------------------------------------------------------------------------
// Scopes

// Name equality for frame and key lookups, which run on every variable read: most misses differ
// in length, and names are short, so a word or two compared beats a memcmp call.
inline bool same_name(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (a.data() == b.data()) return true;
  using value::detail::load64;
  if (n <= 8)
    return value::detail::load_upto8(a.data(), n) == value::detail::load_upto8(b.data(), n);
  if (n <= 16) {
    return load64(a.data()) == load64(b.data()) &&
           load64(a.data() + n - 8) == load64(b.data() + n - 8);
  }
  return a == b;
}

// slot = v, as the inline destructor and move constructor: the value is built before the slot
// is emptied, so nothing can fail in between.
[[gnu::always_inline]] inline void replace(Value& slot, Value&& v) noexcept {
  slot.~Value();
  new (&slot) Value(std::move(v));
}

// A scope of local names (loop body, macro call, block, with). Names point into the syntax tree,
// which outlives every frame that refers to it.
struct Frame {
  struct Var {
    Var(std::string_view n, uint64_t k, const Value& v) : name(n), key(k), value(v) {}
    Var(std::string_view n, uint64_t k, Value&& v) : name(n), key(k), value(std::move(v)) {}
    std::string_view name;
    uint64_t key;  // name_key(name): most names are told apart, or found, by this word alone
    Value value;
  };
  explicit Frame(std::shared_ptr<Frame> p) : parent(std::move(p)) {}
  std::shared_ptr<Frame> parent;
  std::vector<Var> vars;

  [[gnu::always_inline]] Value* find(std::string_view n, uint64_t key) {
    for (Var& p : vars) {
      // equal keys are equal names below 8 bytes; longer ones compare the rest too
      if (p.key == key && (n.size() < 8 || same_name(p.name, n))) return &p.value;
    }
    return nullptr;
  }
  Value* find(std::string_view n) { return find(n, name_key(n)); }
  void set(std::string_view n, const Value& v) {
    const uint64_t key = name_key(n);
    if (Value* p = find(n, key)) {
      *p = v;
    } else {
      vars.emplace_back(n, key, v);
    }
  }
  void set(std::string_view n, Value&& v) {
    const uint64_t key = name_key(n);
    if (Value* p = find(n, key)) {
      *p = std::move(v);
    } else {
      vars.emplace_back(n, key, std::move(v));
    }
  }
};
using FramePtr = std::shared_ptr<Frame>;

// The text a render writes, into one string with room ahead of the written bytes: a piece is
// copied in with a few word moves instead of std::string's checked append and a memcpy call.
// The room is zero-filled a step at a time (std::string cannot grow without filling), within
// the capacity while it lasts; take() cuts the string to what was written. Every statement of
// one render writes into one Output (macro calls printed as they run too); texts that become
// values (set blocks, filter blocks, macro results) have their own.
class Output {
 public:
  Output() = default;
  explicit Output(std::string s) : buf_(std::move(s)) {
    cur_ = buf_.data() + buf_.size();
    end_ = cur_;
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[gnu::always_inline]] void append(std::string_view t) {
    const size_t n = t.size();
    if (n > static_cast<size_t>(end_ - cur_)) [[unlikely]]
      grow(n);
    char* to = cur_;
    const char* from = t.data();
    cur_ += n;
    using value::detail::load32;
    using value::detail::load64;
    if (n >= 8 && n <= 16) {
      const uint64_t a = load64(from), b = load64(from + n - 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      const auto a = static_cast<uint32_t>(load32(from));
      const auto b = static_cast<uint32_t>(load32(from + n - 4));
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n != 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  // n <= 16 bytes from a place where 16 can be read: two word copies, whatever n is (the bytes
  // past n land in the room ahead, which the next piece overwrites).
  [[gnu::always_inline]] void append16(const char* from, size_t n) {
    if (end_ - cur_ < 16) [[unlikely]] {
      append(std::string_view(from, n));  // near the end of the room: no growing for the copy
      return;
    }
    const uint64_t a = value::detail::load64(from), b = value::detail::load64(from + 8);
    std::memcpy(cur_, &a, 8);
    std::memcpy(cur_ + 8, &b, 8);
    cur_ += n;
  }
  void append_int(int64_t i) {
    if (end_ - cur_ < 24) grow(24);
    if (static_cast<uint64_t>(i) < 100) {  // counters, mostly: one or two digits
      const auto d = static_cast<unsigned>(i);
      if (d < 10) {
        *cur_++ = static_cast<char>('0' + d);
      } else {
        cur_[0] = static_cast<char>('0' + d / 10);
        cur_[1] = static_cast<char>('0' + d % 10);
        cur_ += 2;
      }
      return;
    }
    cur_ = std::to_chars(cur_, cur_ + 24, i).ptr;
  }
  size_t size() const { return static_cast<size_t>(cur_ - buf_.data()); }
  // The text written, as a string; the Output is empty afterwards.
  std::string take() {
    buf_.resize(size());
    std::string r = std::move(buf_);
    buf_.clear();
    cur_ = end_ = buf_.data();
    return r;
  }

 private:
  static constexpr size_t kStep = 1024;
  [[gnu::noinline]] void grow(size_t n) {
    const size_t len = size();
    const size_t room = buf_.capacity() - len;
    buf_.resize(len + (n <= room ? std::min(room, std::max(n, kStep)) : std::max<size_t>(n, 64)));
    cur_ = buf_.data() + len;
    end_ = buf_.data() + buf_.size();
  }
  std::string buf_;  // sized to its capacity: the bytes from cur_ on are not text yet
  char* cur_ = buf_.data();
  char* end_ = cur_;
};

// State of one template's top level: the parent template once `extends` has run.
struct RootState {
  std::shared_ptr<const Program> parent;
};

// A shared pointer borrowed from an owner that outlives the borrower: the context and program of
// a scope belong to whoever started the render, include or call, for longer than any scope in
// it, so a scope made for each call and block reads them without touching their counts.
template <class T>
class Borrowed {
 public:
  Borrowed(const std::shared_ptr<T>& owner) : owner_(&owner) {}  // NOLINT: as a reference would
  Borrowed(std::shared_ptr<T>&&) = delete;  // a temporary owner would be gone at once
  T* operator->() const { return owner_->get(); }
  T& operator*() const { return **owner_; }
  operator const std::shared_ptr<T>&() const { return *owner_; }  // NOLINT: a copy where kept

 private:
  const std::shared_ptr<T>* owner_;
};

struct Scope {
  Borrowed<ContextState> ctx;
  Borrowed<const Program> prog;
  FramePtr frame;  // null at a template's top level
  Output* out;
  RootState* root;         // set while rendering a template's top level; null in functions
  const BlockStmt* block;  // the block being rendered, for super()
  bool toplevel = false;   // the template's own top level: assignments go to the context too
  // The scope a scoped block was called from: super() and self.x() render with it too.
  std::shared_ptr<Frame> block_parent;
};

// Whether o is exactly a T, by the address of its type's record: one word compared, where
// std::type_info's == is a call. The classes asked about are this file's own (one record each);
// for Namespace a miss only sends the caller down its general path.
template <class T>
inline bool same_type(const value::Object& o) {
  return &typeid(o) == &typeid(T);
}

// A name its scope assigns later: reads before the assignment find this, not outer values.
class Unbound : public Undefined {
 public:
  explicit Unbound(std::string_view name) : Undefined(Value(name), std::nullopt) {}
};

bool is_unbound(const Value& v) {
  // nothing derives from Unbound: the exact type is the whole question, and far cheaper to ask
  if (!v.is_object()) return false;
  const value::Object& o = *v.as_object();
  return same_type<Unbound>(o);
}

std::vector<Value> unbound_markers(const std::vector<std::string>& names) {
  std::vector<Value> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(std::make_shared<Unbound>(n));
  return out;
}

void bind_unbound(Frame& f, const std::vector<std::string>& names,
                  const std::vector<Value>& markers) {
  for (size_t i = 0; i < names.size(); ++i) f.set(names[i], markers[i]);
}

void bind_unbound(Frame& f, const std::vector<std::string>& names) {
  for (const std::string& n : names) f.set(n, Value(std::make_shared<Unbound>(n)));
}

void note_error(const Scope& sc, int line) {
  if (!t_error_set) {
    t_error.name = sc.prog->name;
    t_error.line = line;
    t_error_set = true;
  }
}

[[gnu::always_inline]] inline void append_value(Output& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      out.append(v.as_text());
      return;
    case Value::Kind::Int:
      if (auto i = v.as_int().as_int64()) {
        out.append_int(*i);
        return;
      }
      break;
    case Value::Kind::Bool:
      out.append(v.as_bool() ? "True" : "False");
      return;
    case Value::Kind::Null:
      out.append("None");
      return;
    case Value::Kind::Float:
      out.append(value::float_repr(v.as_float()));
      return;
    default:
      break;
  }
  out.append(v.str());
}

class Renderer;
Renderer& renderer_for(Runtime& rt, const EnvState& env, std::unique_ptr<Renderer>& holder);

// ---------------------------------------------------------------------------------------------
// Template-visible objects of the core

class MacroObject : public Callable {
 public:
  MacroObject(std::shared_ptr<const Program> prog, const MacroDef* def,
              std::shared_ptr<ContextState> ctx, FramePtr closure, bool anonymous)
      : prog_(std::move(prog)),
        def_(def),
        ctx_(std::move(ctx)),
        closure_(std::move(closure)),
        anonymous_(anonymous) {}
  std::string type_name() const override { return "Macro"; }
  std::string qualified_name() const override { return "jinja2.runtime.Macro"; }
  std::string repr() const override {
    return anonymous_ ? "<Macro anonymous>" : "<Macro " + value::text_repr(def_->name) + ">";
  }
  std::optional<Value> getattr(std::string_view name) const override {
    if (name == "name") return anonymous_ ? Value() : Value(def_->name);
    if (name == "arguments") {
      value::List l;
      for (const std::string& p : def_->params) l.emplace_back(p);
      return Value::tuple(std::move(l));
    }
    if (name == "catch_kwargs") return Value(def_->catch_kwargs);
    if (name == "catch_varargs") return Value(def_->catch_varargs);
    if (name == "caller") return Value(def_->caller);
    return std::nullopt;
  }
  Value call(Runtime& rt, const Args& args) override;
  // Whether it is the anonymous macro of that definition in that context and frame.
  bool made_for(const MacroDef* def, const ContextState* ctx, const Frame* closure) const {
    return anonymous_ && def_ == def && ctx_.get() == ctx && closure_.get() == closure;
  }
  // The call's output appended to `out`, with no text value made in between.
  void call_into(Renderer& r, const Args& args, Output& out) const;

 private:
  std::string display_name() const { return anonymous_ ? "None" : value::text_repr(def_->name); }
  std::shared_ptr<const Program> prog_;
  const MacroDef* def_;
  std::shared_ptr<ContextState> ctx_;
  FramePtr closure_;
  bool anonymous_;
};

class LoopObject;

// loop.cycle / loop.changed / loop(...) bound to a loop.
class LoopMethod : public Callable {
 public:
  LoopMethod(std::shared_ptr<LoopObject> loop, int which) : loop_(std::move(loop)), which_(which) {}
  std::string type_name() const override { return "method"; }
  std::string repr() const override;
  Value call(Runtime& rt, const Args& args) override;

 private:
  std::shared_ptr<LoopObject> loop_;
  int which_;
};

struct RecursionInfo {
  const ForStmt* stmt;
  // The scope the loop statement runs in: the statement's, which lasts as long as the loop can
  // be called (the loop object forgets it when the loop ends).
  Scope* scope;
};

class LoopObject : public Callable, public std::enable_shared_from_this<LoopObject> {
 public:
  // items: a list or tuple Value (its storage is shared, not copied)
  LoopObject(Value items, int depth0, RecursionInfo* rec)
      : items_(std::move(items)), depth0_(depth0), rec_(rec) {}
  std::string type_name() const override { return "LoopContext"; }
  std::string qualified_name() const override { return "jinja2.runtime.LoopContext"; }
  std::string repr() const override {
    return "<LoopContext " + std::to_string(index0_ + 1) + "/" + std::to_string(items().size()) +
           ">";
  }
  std::optional<size_t> length() const override { return items().size(); }
  std::optional<value::List> iterate() const override { return items(); }
  const value::List& items() const { return items_.as_list(); }
  std::optional<Value> getattr(std::string_view name) const override {
    Value tmp;
    if (const Value* v = attr(loop_attr(name), tmp)) return *v;
    return std::nullopt;
  }
  // The counters and flags (index, last, length, ...) made in tmp; null for the other attributes.
  [[gnu::always_inline]] const Value* counter(LoopAttr a, Value& tmp) const {
    const auto n = static_cast<long long>(items().size());
    const long long i = index0_;
    switch (a) {
      case LoopAttr::Index:
        replace(tmp, Value(i + 1));
        break;
      case LoopAttr::Index0:
        replace(tmp, Value(i));
        break;
      case LoopAttr::Revindex:
        replace(tmp, Value(n - i));
        break;
      case LoopAttr::Revindex0:
        replace(tmp, Value(n - i - 1));
        break;
      case LoopAttr::First:
        replace(tmp, Value(i == 0));
        break;
      case LoopAttr::Last:
        replace(tmp, Value(i + 1 == n));
        break;
      case LoopAttr::Length:
        replace(tmp, Value(n));
        break;
      case LoopAttr::Depth:
        replace(tmp, Value(depth0_ + 1));
        break;
      case LoopAttr::Depth0:
        replace(tmp, Value(depth0_));
        break;
      default:
        return nullptr;
    }
    return &tmp;
  }
  // The attribute a compiled name stands for, made in tmp or found where it lives; null for none
  // of the loop's.
  const Value* attr(LoopAttr a, Value& tmp) const {
    if (const Value* v = counter(a, tmp)) return v;
    const auto n = static_cast<long long>(items().size());
    const long long i = index0_;
    auto made = [&tmp](Value v) {
      replace(tmp, std::move(v));
      return &tmp;
    };
    switch (a) {
      case LoopAttr::Previtem:
        if (i == 0) return made(make_undefined_hint("there is no previous item"));
        return &before_;
      case LoopAttr::Nextitem:
        if (i + 1 >= n) return made(make_undefined_hint("there is no next item"));
        return &items()[static_cast<size_t>(i + 1)];
      case LoopAttr::Cycle:
      case LoopAttr::Changed: {
        auto self = std::const_pointer_cast<LoopObject>(shared_from_this());
        return made(Value(std::make_shared<LoopMethod>(self, a == LoopAttr::Cycle ? 0 : 1)));
      }
      default:
        return nullptr;  // not the loop's, or one of the counters above
    }
  }
  Value call(Runtime& rt, const Args& args) override;

  Value cycle(const Args& args) const {
    if (args.positional.empty()) throw value::TypeError("no items for cycling given");
    return args.positional[static_cast<size_t>(index0_) % args.positional.size()];
  }
  bool changed(const Args& args) {
    value::List now(args.positional.begin(), args.positional.end());
    Value v = Value::tuple(std::move(now));
    if (!has_changed_ || !(last_changed_ == v)) {
      last_changed_ = std::move(v);
      has_changed_ = true;
      return true;
    }
    return false;
  }
  // The body may change the list it walks: the item of the pass before is kept, as it was.
  void advance(long long i, const Value& item) {
    index0_ = i;
    replace(before_, std::move(current_));
    current_ = item;
  }
  void finish() { rec_ = nullptr; }
  // Made ready for another loop once nothing else holds it: the state of a new one.
  void reuse(const Value& items, int depth0, RecursionInfo* rec) {
    replace(items_, Value(items));
    depth0_ = depth0;
    rec_ = rec;
  }
  void clear() {
    replace(items_, Value());
    replace(before_, Value());
    replace(current_, Value());
    index0_ = 0;
    rec_ = nullptr;
    if (has_changed_) replace(last_changed_, Value());
    has_changed_ = false;
  }
  int depth0() const { return depth0_; }

 private:
  Value items_;
  Value before_, current_;
  long long index0_ = 0;
  int depth0_;
  RecursionInfo* rec_;  // null unless a recursive loop that is still running
  Value last_changed_;
  bool has_changed_ = false;
};

// Python's repr of a bound method names the object it is bound to.
std::string LoopMethod::repr() const {
  return std::string("<bound method LoopContext.") + (which_ == 0 ? "cycle" : "changed") + " of " +
         loop_->repr() + ">";
}

Value LoopMethod::call(Runtime&, const Args& args) {
  if (which_ == 0) return loop_->cycle(args);
  return Value(loop_->changed(args));
}

class BlockReference : public Callable {
 public:
  BlockReference(std::string name, std::shared_ptr<ContextState> ctx, size_t depth,
                 std::shared_ptr<Frame> scope = nullptr)
      : name_(std::move(name)), ctx_(std::move(ctx)), depth_(depth), scope_(std::move(scope)) {}
  std::string type_name() const override { return "BlockReference"; }
  std::string qualified_name() const override { return "jinja2.runtime.BlockReference"; }
  std::string repr() const override {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
    return "<jinja2.runtime.BlockReference object at " + std::string(addr) + ">";
  }
  std::optional<Value> getattr(std::string_view name) const override {
    if (name == "super") {
      auto it = ctx_->blocks.find(name_);
      if (it == ctx_->blocks.end() || depth_ + 1 >= it->second.size()) {
        return make_undefined_hint("there is no parent block called " + value::text_repr(name_) +
                                   ".");
      }
      return Value(std::make_shared<BlockReference>(name_, ctx_, depth_ + 1, scope_));
    }
    if (name == "name") return Value(name_);
    return std::nullopt;
  }
  Value call(Runtime& rt, const Args& args) override;

 private:
  std::string name_;
  std::shared_ptr<ContextState> ctx_;
  size_t depth_;
  std::shared_ptr<Frame> scope_;  // the scoped call site's frame, if any
};

class TemplateReference : public Object {
 public:
  TemplateReference(std::shared_ptr<ContextState> ctx, std::shared_ptr<Frame> scope)
      : ctx_(std::move(ctx)), scope_(std::move(scope)) {}
  std::string type_name() const override { return "TemplateReference"; }
  std::string qualified_name() const override { return "jinja2.runtime.TemplateReference"; }
  std::string repr() const override {
    const Program& p = *ctx_->program;
    return "<TemplateReference " + (p.named ? value::text_repr(p.name) : std::string("None")) + ">";
  }
  std::optional<Value> getattr(std::string_view) const override { return std::nullopt; }
  std::optional<Value> getitem(const Value& key) const override {
    if (!key.is_text()) return std::nullopt;
    auto it = ctx_->blocks.find(key.as_text());
    if (it == ctx_->blocks.end()) return std::nullopt;
    return Value(std::make_shared<BlockReference>(key.as_text(), ctx_, 0, scope_));
  }

 private:
  std::shared_ptr<ContextState> ctx_;
  std::shared_ptr<Frame> scope_;
};

// An imported template: its exported names as attributes, its output as its text.
class TemplateModule : public Object {
 public:
  TemplateModule(std::string name, value::Dict attrs, std::string body)
      : name_(std::move(name)), attrs_(std::move(attrs)), body_(std::move(body)) {}
  std::string type_name() const override { return "TemplateModule"; }
  std::string qualified_name() const override { return "jinja2.environment.TemplateModule"; }
  std::string repr() const override { return "<TemplateModule " + value::text_repr(name_) + ">"; }
  std::string str() const override { return body_; }
  std::optional<Value> getattr(std::string_view name) const override {
    if (const Value* v = attrs_.find(name)) return *v;
    return std::nullopt;
  }
  const value::Dict& attrs() const { return attrs_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  value::Dict attrs_;
  std::string body_;
};

// ---------------------------------------------------------------------------------------------

// The engine's own view of an object, or nullptr for one of another library. The classes a page
// meets most (loops, macros, namespaces, methods) are told by their exact type first, which costs
// far less than dynamic_cast's walk of the hierarchy.
Object* engine_object(const value::Object& o) {
  if (same_type<LoopObject>(o)) return static_cast<LoopObject*>(const_cast<value::Object*>(&o));
  if (same_type<MacroObject>(o)) return static_cast<MacroObject*>(const_cast<value::Object*>(&o));
  if (same_type<Namespace>(o)) return static_cast<Namespace*>(const_cast<value::Object*>(&o));
  if (same_type<TemplateModule>(o)) {
    return static_cast<TemplateModule*>(const_cast<value::Object*>(&o));
  }
  return dynamic_cast<Object*>(const_cast<value::Object*>(&o));
}

// Owning storage for one call's arguments.
struct CallBuffer {
  std::vector<Value> positional;
  std::vector<Keyword> keywords;
  std::vector<Value> keepalive;  // dictionaries whose keys the keywords point into
  Args args() const { return Args{positional, keywords}; }
};

// Argument buffers of finished calls, kept for the next ones: a call then allocates nothing
// for its arguments once the vectors have grown. Calls nest, so buffers are leased as a stack.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (size_t i = 0; i < count_; ++i) delete spare_[i];
  }
  class Lease {
   public:
    explicit Lease(BufferPool& p) : pool_(p) {
      if (p.count_ == 0) {
        buf_ = std::make_unique<CallBuffer>();
      } else {
        buf_.reset(p.spare_[--p.count_]);
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (pool_.count_ >= kKeep) return;
      buf_->positional.clear();
      buf_->keywords.clear();
      buf_->keepalive.clear();
      pool_.spare_[pool_.count_++] = buf_.release();
    }
    CallBuffer& operator*() { return *buf_; }

   private:
    BufferPool& pool_;
    std::unique_ptr<CallBuffer> buf_;
  };

 private:
  static constexpr size_t kKeep = 64;
  // In the renderer, so that a render allocates no list for them; the first count_ are owned
  // (plain pointers: the rest are never set, nor read, nor destroyed).
  CallBuffer* spare_[kKeep];
  size_t count_ = 0;
};

// The arguments of a call with a few plain ones, evaluated into room on the stack: no buffer to
// lease and clear. Only the values built are destroyed (an argument may fail half way).
class ArgRoom {
 public:
  static constexpr size_t kPositional = 4;
  static constexpr size_t kKeywords = 2;
  static bool fits(const CallArgs& ca) {
    return ca.simple() && ca.args.size() <= kPositional && ca.kwargs.size() <= kKeywords;
  }
  ArgRoom() = default;
  ArgRoom(const ArgRoom&) = delete;
  ArgRoom& operator=(const ArgRoom&) = delete;
  [[gnu::always_inline]] ~ArgRoom() {
    for (size_t i = 0; i < positional_; ++i) positional()[i].~Value();
    for (size_t i = 0; i < keywords_; ++i) keywords()[i].~Keyword();
  }
  [[gnu::always_inline]] void add(Value v) {
    new (positional() + positional_) Value(std::move(v));
    ++positional_;
  }
  [[gnu::always_inline]] void add(std::string_view name, Value v) {
    new (keywords() + keywords_) Keyword{name, std::move(v)};
    ++keywords_;
  }
  Args args() {
    return Args{std::span<const Value>(positional(), positional_),
                std::span<const Keyword>(keywords(), keywords_)};
  }

 private:
  Value* positional() { return std::launder(reinterpret_cast<Value*>(positional_room_)); }
  Keyword* keywords() { return std::launder(reinterpret_cast<Keyword*>(keyword_room_)); }
  size_t positional_ = 0;
  size_t keywords_ = 0;
  alignas(Value) unsigned char positional_room_[kPositional * sizeof(Value)];
  alignas(Keyword) unsigned char keyword_room_[kKeywords * sizeof(Keyword)];
};

class Renderer : public Runtime {
 public:
  explicit Renderer(const EnvState& env) : env_(env) {}
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // Macros kept in the context or frame they close over make reference cycles; once the render
  // is over nothing may run in those scopes any more, so they are emptied. A render that made
  // none (no macro, no kept context, no namespace assigned) has nothing to do here.
  ~Renderer() override {
    if (!captured_frames_.empty() || root_context_ || !owned_contexts_.empty() ||
        !assigned_namespaces_.empty()) {
      break_cycles();
    }
  }
  [[gnu::noinline]] void break_cycles() {
    for (const auto& f : captured_frames_) {
      f->vars.clear();
      f->parent.reset();
    }
    auto empty = [](ContextState& c) {
      c.vars.clear();
      c.parent.clear();
      c.given = &c.parent;  // not the caller's variables, once the render is over
      c.blocks.clear();
    };
    if (root_context_) empty(*root_context_);
    for (const auto& c : owned_contexts_) empty(*c);
    // A namespace the template made hold itself ({% set ns.me = [ns] %}) would never be freed.
    for (const auto& w : assigned_namespaces_) {
      if (auto ns = w.lock()) {
        if (reaches(Value(value::Dict(ns->attrs())), ns.get(), 0)) ns->clear();
      }
    }
  }
  static bool reaches(const Value& v, const Namespace* target, int depth) {
    if (depth > value::kMaxDepth) return false;
    switch (v.kind()) {
      case Value::Kind::List:
      case Value::Kind::Tuple:
        for (const Value& i : v.as_list()) {
          if (reaches(i, target, depth + 1)) return true;
        }
        return false;
      case Value::Kind::Dict:
        for (const auto& [k, i] : v.as_dict()) {
          if (reaches(i, target, depth + 1)) return true;
        }
        return false;
      case Value::Kind::Object:
        if (const auto* ns = dynamic_cast<const Namespace*>(v.as_object().get())) {
          if (ns == target) return true;
          return reaches(Value(value::Dict(ns->attrs())), target, depth + 1);
        }
        return false;
      default:
        return false;
    }
  }
  void own(std::shared_ptr<ContextState> ctx) { owned_contexts_.push_back(std::move(ctx)); }
  // The context of the whole render, owned like the others without a list to allocate.
  void own_root(const std::shared_ptr<ContextState>& ctx) noexcept { root_context_ = ctx; }
  void captured(const FramePtr& f) {
    // a loop of call blocks captures its frame pass after pass: noted once
    if (f && (captured_frames_.empty() || captured_frames_.back() != f)) {
      captured_frames_.push_back(f);
    }
  }

  const Options& options() const override { return env_.options; }

  Value getattr(const Value& obj, std::string_view name) override {
    if (obj.is_object()) {
      // Undefined's getattr raises its own error
      if (auto* o = engine_object(*obj.as_object())) {
        if (auto r = o->getattr(name)) return std::move(*r);
        Value key(name);
        if (auto r = o->getitem(key)) return std::move(*r);
        return make_undefined(obj, key);
      }
      return make_undefined(obj, Value(name));
    }
    return getattr_plain(obj, name, obj.is_dict() && is_dict_attribute(name));
  }

  // getattr on a plain value, the dict-attribute question answered by the caller.
  Value getattr_plain(const Value& obj, std::string_view name, bool dict_attribute) {
    if (obj.is_dict()) {
      if (dict_attribute) {
        if (auto r = python_attribute(*this, obj, name)) return std::move(*r);
      }
      if (const Value* v = obj.as_dict().find(name)) return *v;
      return make_undefined(obj, Value(name));
    }
    if (auto r = python_attribute(*this, obj, name)) return std::move(*r);
    return make_undefined(obj, Value(name));
  }

  Value getitem(const Value& obj, const Value& key) override {
    if (obj.is_object()) {
      // Undefined's getitem raises its own error
      if (auto* o = engine_object(*obj.as_object())) {
        if (auto r = o->getitem(key)) return std::move(*r);
        if (key.is_text()) {
          if (auto r = o->getattr(key.as_text())) return std::move(*r);
        }
      }
      return make_undefined(obj, key);
    }
    try {
      if (obj.is_dict()) {
        if (const Value* v = obj.as_dict().find(key)) return *v;
      } else {
        return value::ops::getitem(obj, key);
      }
    } catch (const value::IndexError&) {
    } catch (const value::MissingKey&) {
    } catch (const value::TypeError&) {
    }
    if (key.is_text()) {
      if (auto r = python_attribute(*this, obj, key.as_text())) return std::move(*r);
    }
    return make_undefined(obj, key);
  }

  Value call(const Value& callee, const Args& args) override {
    if (callee.is_object()) {
      if (auto* o = engine_object(*callee.as_object())) {
        if (o->callable()) return o->call(*this, args);
      }
    }
    throw value::TypeError("'" + callee.type_name() + "' object is not callable");
  }

  Value call_filter(std::string_view name, const Value& input, const Args& args) override {
    const Filter* f = env_.find_filter(name);
    if (!f) throw TemplateRuntimeError("No filter named '" + std::string(name) + "'.");
    return (*f)(*this, input, args);
  }
  bool call_test(std::string_view name, const Value& input, const Args& args) override {
    const Test* t = env_.find_test(name);
    if (!t) throw TemplateRuntimeError("No test named '" + std::string(name) + "'.");
    return (*t)(*this, input, args);
  }
  bool has_filter(std::string_view name) const override { return env_.find_filter(name); }
  bool has_test(std::string_view name) const override { return env_.find_test(name); }

  // ----- entry points
  void render_root(const std::shared_ptr<const Program>& prog,
                   const std::shared_ptr<ContextState>& ctx, Output& out) {
    value::DepthGuard g(include_depth_, env_.limits.max_include_depth,
                        "template includes and extends");
    RootState rs;
    FramePtr frame = take_frame(nullptr);
    if (!prog->unbound.empty()) bind_unbound(*frame, prog->unbound);
    {
      Scope sc{ctx, prog, frame, &out, &rs, nullptr, true, nullptr};
      exec_body(prog->body, sc);
      // held by more than this function and its scope: a macro or a closure keeps it
      if (frame.use_count() > 2) captured(frame);
    }
    give_back_frame(std::move(frame));
    if (rs.parent) render_root(rs.parent, ctx, out);
  }

  void render_block(const BlockRef& ref, const std::shared_ptr<ContextState>& ctx, FramePtr parent,
                    Output& out) {
    value::DepthGuard g(call_depth_, env_.limits.max_call_depth, "macro calls and blocks");
    FramePtr parent_scope = parent;
    auto frame = std::make_shared<Frame>(std::move(parent));
    bind_unbound(*frame, ref.block->unbound);
    Scope sc{ctx, ref.program, std::move(frame), &out, nullptr, ref.block, false, parent_scope};
    exec_body(ref.block->body, sc);
  }

  Value call_macro(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                   const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                   bool anonymous, const Args& args);
  void call_macro_into(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                       const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                       bool anonymous, const Args& args, Output& out);
  void call_macro_bound(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                        const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                        bool anonymous, const Args& args, Output& out);
  void run_macro(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                 const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                 const Value** arguments, Value* caller, Value* kwargs, Value* varargs,
                 Output& out);

  Value render_loop(RecursionInfo& rec, const Value& iterable, int depth0);

 private:
  // ----- statements
  [[gnu::always_inline]] void step() {
    if (--steps_left_ < 0) [[unlikely]]
      too_many_steps();
  }
  [[noreturn, gnu::noinline, gnu::cold]] void too_many_steps() const {
    throw value::DepthError("template render exceeded " +
                            std::to_string(env_.limits.max_render_steps) + " steps");
  }

  void exec_body(const Body& body, Scope& sc) { run_body(body, sc); }
  // exec_body's work, inlined where it runs once per loop pass
  [[gnu::always_inline]] void run_body(const Body& body, Scope& sc) {
    for (const StmtPtr& s : body) {
      step();
      try {
        // the statement most bodies are made of, without the general dispatch's frame
        if (s->kind == StmtKind::Output) {
          exec_output(static_cast<const OutputStmt&>(*s), sc);
        } else {
          exec(*s, sc);
        }
      } catch (...) {
        note_error(sc, s->line);
        throw;
      }
    }
  }

  void exec(const Stmt& s, Scope& sc);
  void exec_output(const OutputStmt& n, Scope& sc);
  void exec_if(const IfStmt& n, Scope& sc);
  [[gnu::noinline]] void print(const OutputItem& it, Scope& sc);
  void exec_for(const ForStmt& n, Scope& sc);
  void run_loop(RecursionInfo& rec, Value iterable, int depth0, Output& out);
  [[gnu::noinline]] std::shared_ptr<LoopObject> take_loop(const Value& items, int depth0,
                                                          RecursionInfo* rec);
  [[gnu::noinline]] void give_back_loop(std::shared_ptr<LoopObject>& loop);
  void assign(const Target& t, Value v, Scope& sc);
  void bind(Frame& f, const Target& t, const Value& v);
  std::shared_ptr<const Program> load_template(const Value& name);
  std::shared_ptr<const Program> select_template(const Value& names);
  std::shared_ptr<ContextState> child_context(const std::shared_ptr<const Program>& p, Scope& sc,
                                              bool with_context);
  Value make_module(const std::shared_ptr<const Program>& p, Scope& sc, bool with_context);

  // The `caller` of a call block: the one the same block made last time, when nothing kept it.
  Value caller_for(const CallBlockStmt& n, Scope& sc) {
    if (!spare_caller_ || spare_caller_.use_count() != 1 ||
        !spare_caller_->made_for(&n.def, sc.ctx.operator->(), sc.frame.get())) {
      spare_caller_ = std::make_shared<MacroObject>(sc.prog, &n.def, sc.ctx, sc.frame, true);
    }
    return Value(std::static_pointer_cast<value::Object>(spare_caller_));
  }

  // ----- expressions
  // The value of e: constants and members at once, the other kinds through eval_node.
  [[gnu::always_inline]] Value eval(const Expr& e, Scope& sc) {
    if (e.kind == ExprKind::Const) return static_cast<const ConstExpr&>(e).value;
    if (e.kind == ExprKind::Getattr) {
      Value tmp;
      const Value* v = eval_ptr(e, sc, tmp);
      if (v == &tmp) return tmp;
      return *v;
    }
    return eval_node(e, sc);
  }
  Value eval_node(const Expr& e, Scope& sc);
  // A variable found inline, where it lives; null for other kinds and for names not found (the
  // Undefined those make is eval's).
  [[gnu::always_inline]] const Value* variable(const Expr& e, Scope& sc) {
    return e.kind == ExprKind::Name ? lookup_ptr(static_cast<const NameExpr&>(e), sc) : nullptr;
  }
  // eval with a variable found inline: call arguments and callees.
  [[gnu::always_inline]] Value arg_value(const Expr& e, Scope& sc) {
    if (const Value* v = variable(e, sc)) return *v;
    return eval(e, sc);
  }
  // truthy(eval(e)), with variables and members read where they live and `not` undone.
  bool test(const Expr& e, Scope& sc);

  // Like eval, but names and dict members are not copied: the result points at where the
  // value lives (or at tmp). Valid until the scope changes, so use it at once.
  const Value* eval_ptr(const Expr& e, Scope& sc, Value& tmp);
  const Value* lookup_ptr(std::string_view name, uint64_t key, Scope& sc);
  [[gnu::always_inline]] const Value* lookup_ptr(const NameExpr& n, Scope& sc) {
    return lookup_ptr(n.name, n.key, sc);
  }
  // {{ x.y }} with x a variable that holds a dict with the member y, the most common print: the
  // member, found without a call through eval_ptr; else null.
  // A value it makes (a loop counter) is made in tmp.
  [[gnu::always_inline]] const Value* printed_member(const Expr& e, Scope& sc, Value& tmp);
  [[gnu::noinline]] const Value* printed_member_rest(const GetattrExpr& n, const Value* obj,
                                                     Frame* f, Scope& sc, Value& tmp);
  Value lookup(std::string_view name, Scope& sc);
  void eval_args(const CallArgs& ca, Scope& sc, CallBuffer& buf);
  // f(args) with ca's arguments evaluated: on the stack when they are few, else in a buffer.
  template <class F>
  decltype(auto) with_args(const CallArgs& ca, Scope& sc, F&& f) {
    if (ca.ready) return f(ca.ready_args());  // x|upper, f('a', 2): none or constants only
    if (ArgRoom::fits(ca)) {
      ArgRoom room;
      for (const ExprPtr& e : ca.args) room.add(arg_value(*e, sc));
      for (const KeywordArg& k : ca.kwargs) room.add(k.name, arg_value(*k.value, sc));
      return f(room.args());
    }
    BufferPool::Lease lease(buffers_);
    CallBuffer& buf = *lease;
    eval_args(ca, sc, buf);
    return f(buf.args());
  }
  void output_call(const CallExpr& n, Scope& sc);
  // x.cycle(...) or x.changed(...) on a variable x: maybe a loop's method.
  static bool is_loop_method(const CallExpr& n) {
    if (n.callee->kind != ExprKind::Getattr) return false;
    const auto& g = static_cast<const GetattrExpr&>(*n.callee);
    return (g.loop == LoopAttr::Cycle || g.loop == LoopAttr::Changed) &&
           g.obj->kind == ExprKind::Name;
  }
  // (for a call is_loop_method says is of that form)
  std::shared_ptr<LoopObject> loop_method_target(const CallExpr& n, Scope& sc);
  Value call_loop_method(LoopObject& loop, const CallExpr& n, Scope& sc);
  Value run_filter(const FilterExpr& f, const Value& input, const Args& args);
  Value apply_filter(const FilterExpr& f, const Value& input, Scope& sc);
  Value filter_expr(const FilterExpr& f, Scope& sc);
  Value eval_filter_chain(const Expr& e, const Value& hole, Scope& sc);
  Value concat(const SeqExpr& e, Scope& sc);
  bool compare(CmpOp op, const Value& a, const Value& b);

  const EnvState& env_;
  // A value printed_member made for exec_output (a loop counter), read by the print at once.
  Value printed_;
  int call_depth_ = 0;
  int include_depth_ = 0;
  // Steps the render may still take: the limit counted down, one decrement and a sign test a
  // step; with no limit more than any render takes.
  long long steps_left_ = env_.limits.max_render_steps > 0 ? env_.limits.max_render_steps
                                                           : std::numeric_limits<long long>::max();
  std::shared_ptr<ContextState> root_context_;
  std::vector<std::shared_ptr<ContextState>> owned_contexts_;
  std::vector<FramePtr> captured_frames_;
  std::vector<std::weak_ptr<Namespace>> assigned_namespaces_;
  BufferPool buffers_;
  std::shared_ptr<LoopObject> spare_loop_;     // see run_loop
  std::shared_ptr<MacroObject> spare_caller_;  // see caller_for
  // Frames of finished loops and calls that nothing else holds, reused with their storage by
  // this thread's later renders too (the thread's pool, looked up once per render).
  std::vector<FramePtr>& spare_frames_ = spare_frames();
  static constexpr size_t kSpareFrames = 32;
  static constexpr size_t kSpareVars = 64;  // a frame that grew larger is not kept
  static std::vector<FramePtr>& spare_frames() {
    thread_local std::vector<FramePtr> frames;
    return frames;
  }

  FramePtr take_frame(const FramePtr& parent) {
    if (spare_frames_.empty()) return std::make_shared<Frame>(parent);
    FramePtr f = std::move(spare_frames_.back());
    spare_frames_.pop_back();
    f->parent = parent;
    return f;
  }
  // Takes f, when nothing else holds it, for a later take_frame.
  void give_back_frame(FramePtr f) {
    // a frame a macro or loop closed over stays theirs
    if (f.use_count() != 1 || spare_frames_.size() >= kSpareFrames) return;
    if (f->vars.capacity() > kSpareVars) return;
    f->vars.clear();
    f->parent.reset();
    if (spare_frames_.capacity() == 0) spare_frames_.reserve(kSpareFrames);
    spare_frames_.push_back(std::move(f));
  }
};

Renderer& renderer_for(Runtime& rt, const EnvState& env, std::unique_ptr<Renderer>& holder) {
  if (auto* r = dynamic_cast<Renderer*>(&rt)) return *r;
  holder = std::make_unique<Renderer>(env);
  return *holder;
}

// ---------------------------------------------------------------------------------------------
// Statements

void Renderer::exec_output(const OutputStmt& n, Scope& sc) {
  // After `extends`, output outside blocks is not rendered (nor evaluated).
  if (sc.root && sc.root->parent) return;
  for (const OutputItem& it : n.items) {
    if (!it.expr) {
      if (it.short_text) {
        sc.out->append16(it.short_bytes, it.text.size());
      } else {
        sc.out->append(it.text);
      }
      continue;
    }
    // a record's member or a variable, the most common prints, here; the rest in a call of
    // their own
    if (it.expr->kind == ExprKind::Getattr) {
      if (const Value* v = printed_member(*it.expr, sc, printed_)) {
        append_value(*sc.out, *v);
        continue;
      }
    } else if (it.expr->kind == ExprKind::Name) {
      if (const Value* v = lookup_ptr(static_cast<const NameExpr&>(*it.expr), sc)) {
        append_value(*sc.out, *v);
        continue;
      }
    }
    print(it, sc);
  }
}

void Renderer::print(const OutputItem& it, Scope& sc) {
  try {
    switch (it.expr->kind) {
      case ExprKind::Call:
        output_call(static_cast<const CallExpr&>(*it.expr), sc);
        break;
      case ExprKind::Getattr:
      case ExprKind::Name:
      case ExprKind::Const: {
        // found where the value lives, not copied
        Value tmp;
        append_value(*sc.out, *eval_ptr(*it.expr, sc, tmp));
        break;
      }
      case ExprKind::Filter: {
        // {{ x | f }}, the print most templates are full of, without the general dispatch
        append_value(*sc.out, filter_expr(static_cast<const FilterExpr&>(*it.expr), sc));
        break;
      }
      case ExprKind::Cond: {
        // {{ a if b }}: the branch taken printed as it is made
        const auto& c = static_cast<const CondExpr&>(*it.expr);
        if (test(*c.test, sc)) {
          append_value(*sc.out, eval(*c.then, sc));
        } else if (c.otherwise) {
          append_value(*sc.out, eval(*c.otherwise, sc));
        } else {
          append_value(*sc.out, c.missing_else);
        }
        break;
      }
      default:
        // a value made for the print: built in place, not moved through a temporary
        append_value(*sc.out, eval(*it.expr, sc));
        break;
    }
  } catch (...) {
    note_error(sc, it.line);
    throw;
  }
}

void Renderer::exec_if(const IfStmt& n, Scope& sc) {
  for (const auto& br : n.branches) {
    bool ok;
    try {
      ok = test(*br.test, sc);
    } catch (...) {
      note_error(sc, br.line);
      throw;
    }
    if (ok) {
      exec_body(br.body, sc);
      return;
    }
  }
  exec_body(n.else_body, sc);
}

void Renderer::exec(const Stmt& s, Scope& sc) {
  switch (s.kind) {
    case StmtKind::Output:
      exec_output(static_cast<const OutputStmt&>(s), sc);
      return;
    case StmtKind::If:
      exec_if(static_cast<const IfStmt&>(s), sc);
      return;
    case StmtKind::For:
      exec_for(static_cast<const ForStmt&>(s), sc);
      return;
    case StmtKind::Set: {
      const auto& n = static_cast<const SetStmt&>(s);
      assign(n.target, eval(*n.value, sc), sc);
      return;
    }
    case StmtKind::SetBlock: {
      const auto& n = static_cast<const SetBlockStmt&>(s);
      Output text;
      FramePtr frame = take_frame(sc.frame);
      bind_unbound(*frame, n.unbound);
      Scope inner{sc.ctx,   sc.prog, std::move(frame), &text, nullptr,
                  sc.block, false,   sc.block_parent};
      exec_body(n.body, inner);
      give_back_frame(std::move(inner.frame));
      Value v(text.take());
      if (n.filter) v = eval_filter_chain(*n.filter, v, sc);
      assign(n.target, std::move(v), sc);
      return;
    }
    case StmtKind::Macro: {
      const auto& n = static_cast<const MacroStmt&>(s);
      captured(sc.frame);
      Value m(std::make_shared<MacroObject>(sc.prog, &n.def, sc.ctx, sc.frame, false));
      if (sc.toplevel) {
        sc.ctx->set_var(n.def.name, m);
        if (n.def.name[0] != '_') sc.ctx->export_name(n.def.name);
      }
      sc.frame->set(n.def.name, std::move(m));
      return;
    }
    case StmtKind::CallBlock: {
      const auto& n = static_cast<const CallBlockStmt&>(s);
      captured(sc.frame);
      Value caller = caller_for(n, sc);
      const auto& call = static_cast<const CallExpr&>(*n.call);
      Value callee = arg_value(*call.callee, sc);
      BufferPool::Lease lease(buffers_);
      CallBuffer& buf = *lease;
      eval_args(call.args, sc, buf);
      buf.keywords.push_back(Keyword{"caller", std::move(caller)});
      // a macro writes straight into the output, as a printed call does
      if (callee.is_object() && same_type<MacroObject>(*callee.as_object())) {
        static_cast<const MacroObject&>(*callee.as_object()).call_into(*this, buf.args(), *sc.out);
        return;
      }
      append_value(*sc.out, this->call(callee, buf.args()));
      return;
    }
    case StmtKind::FilterBlock: {
      const auto& n = static_cast<const FilterBlockStmt&>(s);
      Output text;
      FramePtr frame = take_frame(sc.frame);
      bind_unbound(*frame, n.unbound);
      Scope inner{sc.ctx,   sc.prog, std::move(frame), &text, sc.root,
                  sc.block, false,   sc.block_parent};
      exec_body(n.body, inner);
      give_back_frame(std::move(inner.frame));
      append_value(*sc.out, eval_filter_chain(*n.filter, Value(text.take()), sc));
      return;
    }
    case StmtKind::With: {
      const auto& n = static_cast<const WithStmt&>(s);
      auto frame = std::make_shared<Frame>(sc.frame);
      std::vector<Value> values;
      values.reserve(n.values.size());
      for (const ExprPtr& e : n.values) values.push_back(eval(*e, sc));
      bind_unbound(*frame, n.unbound);
      for (size_t i = 0; i < n.targets.size(); ++i) bind(*frame, n.targets[i], values[i]);
      Scope inner{sc.ctx,   sc.prog, std::move(frame), sc.out, sc.root,
                  sc.block, false,   sc.block_parent};
      exec_body(n.body, inner);
      return;
    }
    case StmtKind::Scope: {
      const auto& n = static_cast<const ScopeStmt&>(s);
      auto frame = std::make_shared<Frame>(sc.frame);
      bind_unbound(*frame, n.unbound);
      Scope inner{sc.ctx,   sc.prog, std::move(frame), sc.out, sc.root,
                  sc.block, false,   sc.block_parent};
      eval(*n.value, inner);
      exec_body(n.body, inner);
      return;
    }
    case StmtKind::Block: {
      const auto& n = static_cast<const BlockStmt&>(s);
      if (sc.toplevel && sc.root->parent) return;
      auto it = sc.ctx->blocks.find(n.name);
      if (it == sc.ctx->blocks.end() || it->second.empty()) {
        throw value::MissingKey(value::text_repr(n.name));
      }
      if (n.required && it->second.size() <= 1) {
        throw TemplateRuntimeError("Required block '" + n.name + "' not found");
      }
      BlockRef ref = it->second.front();
      render_block(ref, sc.ctx, n.scoped ? sc.frame : nullptr, *sc.out);
      return;
    }
    case StmtKind::Extends: {
      const auto& n = static_cast<const ExtendsStmt&>(s);
      if (!sc.root) throw TemplateRuntimeError("cannot use extend from a non top-level scope");
      if (sc.root->parent) throw TemplateRuntimeError("extended multiple times");
      Value name = eval(*n.tmpl, sc);
      std::shared_ptr<const Program> parent =
          name.is_sequence() ? select_template(name) : load_template(name);
      sc.ctx->add_blocks(parent);
      sc.root->parent = std::move(parent);
      return;
    }
    case StmtKind::Include: {
      const auto& n = static_cast<const IncludeStmt&>(s);
      Value name = eval(*n.tmpl, sc);
      std::shared_ptr<const Program> p;
      try {
        p = name.is_sequence() ? select_template(name) : load_template(name);
      } catch (const TemplateNotFound&) {
        if (n.ignore_missing) return;
        throw;
      }
      auto ctx = child_context(p, sc, n.with_context);
      render_root(p, ctx, *sc.out);
      return;
    }
    case StmtKind::Import: {
      const auto& n = static_cast<const ImportStmt&>(s);
      Value name = eval(*n.tmpl, sc);
      auto p = load_template(name);
      Value module = make_module(p, sc, n.with_context);
      if (sc.toplevel) sc.ctx->set_var(n.target, module);
      sc.frame->set(n.target, std::move(module));
      return;
    }
    case StmtKind::FromImport: {
      const auto& n = static_cast<const FromImportStmt&>(s);
      Value name = eval(*n.tmpl, sc);
      auto p = load_template(name);
      Value module = make_module(p, sc, n.with_context);
      auto mod = module.object_as<TemplateModule>();
      for (const auto& [nm, alias] : n.names) {
        Value v;
        if (auto r = mod->getattr(nm)) {
          v = std::move(*r);
        } else {
          std::string position = "line " + std::to_string(s.line) +
                                 (sc.prog->named ? " in " + value::text_repr(sc.prog->name) : "");
          v = make_undefined_hint("the template " + value::text_repr(mod->name()) +
                                  " (imported on " + position +
                                  ") does not export the requested name " + value::text_repr(nm));
        }
        if (sc.toplevel) sc.ctx->set_var(alias, v);
        sc.frame->set(alias, std::move(v));
      }
      return;
    }
  }
}

// Python's unpacking of v into n targets.
value::List unpack(const Value& v, size_t n) {
  value::List items;
  try {
    items = iterate(v);
  } catch (const value::TypeError&) {
    throw value::TypeError("cannot unpack non-iterable " + v.type_name() + " object");
  }
  if (items.size() < n) {
    throw value::InvalidValue("not enough values to unpack (expected " + std::to_string(n) +
                              ", got " + std::to_string(items.size()) + ")");
  }
  if (items.size() > n) {
    throw value::InvalidValue("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  return items;
}

void Renderer::assign(const Target& t, Value v, Scope& sc) {
  if (t.kind == Target::Kind::NSRef) {
    // a namespace in a variable, the usual case, is assigned where it lives
    const Value* found = lookup_ptr(t.name, name_key(t.name), sc);
    Value ns;
    if (!found || !found->is_object() || !same_type<Namespace>(*found->as_object())) {
      ns = lookup(t.name, sc);
      if (!ns.is_object() || !dynamic_cast<const Namespace*>(ns.as_object().get())) {
        throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
      }
      found = &ns;
    }
    const std::shared_ptr<value::Object>& obj = found->as_object();
    static_cast<Namespace&>(*obj).set(t.attr, std::move(v));
    // noted for the check at the render's end; a loop assigning to one namespace again and
    // again notes it once
    if (assigned_namespaces_.empty() || assigned_namespaces_.back().owner_before(obj) ||
        obj.owner_before(assigned_namespaces_.back())) {
      assigned_namespaces_.push_back(std::static_pointer_cast<Namespace>(obj));
    }
    return;
  }
  if (!sc.toplevel) {
    bind(*sc.frame, t, v);
    return;
  }
  if (t.kind == Target::Kind::Name) {
    sc.ctx->set_var(t.name, v);
    if (t.name.empty() || t.name[0] != '_') sc.ctx->export_name(t.name);
    sc.frame->set(t.name, std::move(v));
    return;
  }
  value::List items = unpack(v, t.items.size());
  for (size_t i = 0; i < items.size(); ++i) assign(t.items[i], std::move(items[i]), sc);
}

void Renderer::bind(Frame& f, const Target& t, const Value& v) {
  if (t.kind == Target::Kind::Name) {
    f.set(t.name, v);
    return;
  }
  // a pair of a dictsort or a list of tuples: its items bound where they are, not copied out
  if (v.is_sequence() && v.as_list().size() == t.items.size()) {
    const value::List& items = v.as_list();
    for (size_t i = 0; i < items.size(); ++i) bind(f, t.items[i], items[i]);
    return;
  }
  value::List items = unpack(v, t.items.size());
  for (size_t i = 0; i < items.size(); ++i) bind(f, t.items[i], items[i]);
}

void Renderer::exec_for(const ForStmt& n, Scope& sc) {
  RecursionInfo rec{&n, &sc};
  const Value* found = variable(*n.iter, sc);
  run_loop(rec, found ? *found : eval(*n.iter, sc), 0, *sc.out);
}

void Renderer::run_loop(RecursionInfo& rec, Value iterable, int depth0, Output& out) {
  const ForStmt& n = *rec.stmt;
  Scope& sc = *rec.scope;
  // the items as a list or tuple Value: sequences are walked in place, not copied
  Value seq = iterable.is_sequence() ? std::move(iterable) : Value(iterate(iterable));
  if (n.test) {
    value::List filtered;
    auto tf = std::make_shared<Frame>(sc.frame);
    Scope ts{sc.ctx, sc.prog, tf, sc.out, nullptr, sc.block, false, sc.block_parent};
    // by index, each item copied out: the test may change the list (l.append(x), l.clear())
    const value::List& all = seq.as_list();
    for (size_t k = 0; k < all.size(); ++k) {
      const Value item = all[k];
      tf->vars.clear();
      bind(*tf, n.target, item);
      if (test(*n.test, ts)) filtered.push_back(item);
    }
    seq = Value(std::move(filtered));
  }
  const value::List& items = seq.as_list();
  if (items.empty()) {
    auto ef = std::make_shared<Frame>(sc.frame);
    Scope es{sc.ctx, sc.prog, std::move(ef), &out, sc.root, sc.block, false, sc.block_parent};
    exec_body(n.else_body, es);
    return;
  }
  // a frame of a finished loop or macro call, when one is spare: it keeps its storage
  FramePtr owned = take_frame(sc.frame);
  Frame* frame = owned.get();  // the scope holds it: no second count while the loop runs
  Scope bs{sc.ctx, sc.prog, std::move(owned), &out, sc.root, sc.block, false, sc.block_parent};
  std::shared_ptr<LoopObject> loop;
  Value loop_value;
  if (n.uses_loop) {
    loop = take_loop(seq, depth0, n.recursive ? &rec : nullptr);
    loop_value = Value(std::static_pointer_cast<value::Object>(loop));
  }
  struct Finish {
    std::shared_ptr<LoopObject>& l;
    ~Finish() {
      if (l) l->finish();
    }
  } finish{loop};
  std::optional<std::vector<Value>> markers;
  if (!n.body_unbound.empty()) markers = unbound_markers(n.body_unbound);
  // One name bound per pass and nothing else assigned in the body: while the frame still holds
  // just [loop,] target as the pass before left them, the next item is put in the target's place.
  const bool one_name = n.body_unbound.empty() && n.target.kind == Target::Kind::Name;
  auto as_left = [&] {
    const auto& vars = frame->vars;
    if (vars.size() != (loop ? 2 : 1) || vars.back().name.data() != n.target.name.data()) {
      return false;
    }
    return !loop ||
           (vars.front().value.is_object() && vars.front().value.as_object().get() == loop.get());
  };
  for (size_t i = 0; i < items.size(); ++i) {
    step();
    if (loop) loop->advance(static_cast<long long>(i), items[i]);
    if (one_name && i > 0 && as_left()) {
      replace(frame->vars.back().value, Value(items[i]));
    } else {
      frame->vars.clear();
      if (markers) bind_unbound(*frame, n.body_unbound, *markers);
      if (loop) frame->vars.emplace_back("loop", name_key("loop"), loop_value);
      bind(*frame, n.target, items[i]);
    }
    run_body(n.body, bs);
  }
  give_back_frame(std::move(bs.frame));
  if (loop) {
    replace(loop_value, Value());
    give_back_loop(loop);
  }
}

// The object of a loop that ended with nothing else holding it, when there is one, else a new
// one.
std::shared_ptr<LoopObject> Renderer::take_loop(const Value& items, int depth0,
                                                RecursionInfo* rec) {
  if (!spare_loop_) return std::make_shared<LoopObject>(items, depth0, rec);
  std::shared_ptr<LoopObject> loop = std::move(spare_loop_);
  loop->reuse(items, depth0, rec);
  return loop;
}

void Renderer::give_back_loop(std::shared_ptr<LoopObject>& loop) {
  if (loop.use_count() != 1) return;  // kept by the template ({% set l = loop %}, loop.cycle)
  loop->clear();
  spare_loop_ = std::move(loop);
}

Value Renderer::render_loop(RecursionInfo& rec, const Value& iterable, int depth0) {
  value::DepthGuard g(call_depth_, env_.limits.max_call_depth, "recursive loops");
  Output out;
  run_loop(rec, iterable, depth0, out);
  return Value(out.take());
}

Value LoopObject::call(Runtime& rt, const Args& args) {
  if (!rec_) {
    throw value::TypeError("The loop must have the 'recursive' marker to be called recursively.");
  }
  if (args.positional.size() != 1 || !args.keywords.empty()) {
    throw value::TypeError("LoopContext.__call__() takes 2 positional arguments but " +
                           std::to_string(args.positional.size() + 1) + " were given");
  }
  std::unique_ptr<Renderer> holder;
  Renderer& r = renderer_for(rt, *rec_->scope->ctx->env, holder);
  return r.render_loop(*rec_, args.positional[0], depth0_ + 1);
}

Value BlockReference::call(Runtime& rt, const Args&) {
  auto it = ctx_->blocks.find(name_);
  if (it == ctx_->blocks.end() || depth_ >= it->second.size()) {
    throw value::MissingKey(value::text_repr(name_));
  }
  std::unique_ptr<Renderer> holder;
  Renderer& r = renderer_for(rt, *ctx_->env, holder);
  Output out;
  BlockRef ref = it->second[depth_];
  r.render_block(ref, ctx_, scope_, out);
  return Value(out.take());
}

Value MacroObject::call(Runtime& rt, const Args& args) {
  std::unique_ptr<Renderer> holder;
  Renderer& r = renderer_for(rt, *ctx_->env, holder);
  return r.call_macro(prog_, *def_, ctx_, closure_, anonymous_, args);
}

void MacroObject::call_into(Renderer& r, const Args& args, Output& out) const {
  r.call_macro_into(prog_, *def_, ctx_, closure_, anonymous_, args, out);
}

// x.cycle(...) or x.changed(...), as is_loop_method tells, with x a loop: the loop, whose method
// is then called at once instead of through a bound method made for the call; else null.
std::shared_ptr<LoopObject> Renderer::loop_method_target(const CallExpr& n, Scope& sc) {
  const auto& g = static_cast<const GetattrExpr&>(*n.callee);
  const Value* obj = lookup_ptr(static_cast<const NameExpr&>(*g.obj), sc);
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const value::Object& o = *obj->as_object();
  if (!same_type<LoopObject>(o)) return nullptr;
  return std::static_pointer_cast<LoopObject>(obj->as_object());
}

Value Renderer::call_loop_method(LoopObject& loop, const CallExpr& n, Scope& sc) {
  const bool cycle = static_cast<const GetattrExpr&>(*n.callee).loop == LoopAttr::Cycle;
  return with_args(n.args, sc, [&](const Args& args) {
    return cycle ? loop.cycle(args) : Value(loop.changed(args));
  });
}

void Renderer::output_call(const CallExpr& n, Scope& sc) {
  if (is_loop_method(n)) {
    if (auto loop = loop_method_target(n, sc)) {
      append_value(*sc.out, call_loop_method(*loop, n, sc));
      return;
    }
  }
  // the callee copied, as the arguments may change where it lives
  const Value* found = variable(*n.callee, sc);
  Value callee = found ? *found : eval(*n.callee, sc);
  with_args(n.args, sc, [&](const Args& args) {
    // a printed macro call writes straight into the output: the text it returns is the same
    if (callee.is_object()) {
      const value::Object& target = *callee.as_object();
      if (same_type<MacroObject>(target)) {
        const auto* m = static_cast<const MacroObject*>(callee.as_object().get());
        m->call_into(*this, args, *sc.out);
        return;
      }
    }
    append_value(*sc.out, call(callee, args));
  });
}

Value Renderer::call_macro(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                           const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                           bool anonymous, const Args& args) {
  std::string room;
  // the last call's output size is a good guess of this one's
  room.reserve(def.output_hint.load(std::memory_order_relaxed));
  Output out(std::move(room));
  call_macro_into(prog, def, ctx, closure, anonymous, args, out);
  def.output_hint.store(static_cast<uint32_t>(std::min<size_t>(out.size(), 1u << 20)),
                        std::memory_order_relaxed);
  return Value(out.take());
}

// The arguments of a call bound the common way: positional ones and keywords that name
// parameters past them, plus `caller` for a macro that takes one, no two values for one
// parameter, and a macro with distinct plain parameters. Fills arguments[0, count), which come
// null, and *caller_given (null when not given); false for any other call.
[[gnu::always_inline]] inline bool bind_plain(const MacroDef& def, const Args& args,
                                              const Value** arguments, const Value** caller_given) {
  const size_t count = def.params.size();
  const size_t given = args.positional.size();
  if (!def.distinct_params || def.catch_kwargs || def.catch_varargs || count > 8 || given > count) {
    return false;
  }
  for (size_t i = 0; i < given; ++i) arguments[i] = &args.positional[i];
  *caller_given = nullptr;
  for (const Keyword& k : args.keywords) {
    const uint64_t key = name_key(k.name);
    size_t i = given;
    while (i < count && !(def.param_keys[i] == key && same_name(def.params[i], k.name))) ++i;
    if (i < count) {
      if (arguments[i]) return false;
      arguments[i] = &k.value;
    } else if (def.caller && !*caller_given && k.name == "caller") {
      *caller_given = &k.value;
    } else {
      return false;
    }
  }
  return true;
}

void Renderer::call_macro_into(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                               const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                               bool anonymous, const Args& args, Output& out) {
  // nulled as a whole, a few word stores: the parameters not given are left null
  const Value* arguments[8] = {};
  const Value* c;
  if (!bind_plain(def, args, arguments, &c)) {
    call_macro_bound(prog, def, ctx, closure, anonymous, args, out);
    return;
  }
  Value caller;
  if (def.caller) caller = (c && !c->is_null()) ? *c : make_undefined_hint("No caller defined");
  run_macro(prog, def, ctx, closure, arguments, def.caller ? &caller : nullptr, nullptr, nullptr,
            out);
}

// call_macro_into for any call: Jinja2's binding step by step, with its errors.
void Renderer::call_macro_bound(const std::shared_ptr<const Program>& prog, const MacroDef& def,
                                const std::shared_ptr<ContextState>& ctx, const FramePtr& closure,
                                bool anonymous, const Args& args, Output& out) {
  auto name = [&] { return anonymous ? std::string("None") : value::text_repr(def.name); };
  size_t count = def.params.size();
  // the arguments given for each parameter (most macros have few: no allocation then)
  const Value* small[8] = {};
  std::vector<const Value*> large;
  const Value** arguments = small;
  if (count > 8) {
    large.assign(count, nullptr);
    arguments = large.data();
  }
  size_t given = std::min(count, args.positional.size());
  for (size_t i = 0; i < given; ++i) arguments[i] = &args.positional[i];
  // keyword arguments not yet consumed, in call order
  // (in a fixed array for the usual few keywords)
  const Keyword* small_pool[8];
  std::vector<const Keyword*> large_pool;
  std::span<const Keyword*> pool_space(small_pool);
  if (args.keywords.size() > 8) {
    large_pool.resize(args.keywords.size());
    pool_space = large_pool;
  }
  size_t pool_size = 0;
  for (const Keyword& k : args.keywords) pool_space[pool_size++] = &k;
  auto take = [&](std::string_view n) -> const Value* {
    for (size_t i = 0; i < pool_size; ++i) {
      if (pool_space[i]->name == n) {
        const Value* v = &pool_space[i]->value;
        std::copy(pool_space.begin() + i + 1, pool_space.begin() + pool_size,
                  pool_space.begin() + i);
        --pool_size;
        return v;
      }
    }
    return nullptr;
  };
  std::span<const Keyword* const> pool;  // what is left once the parameters are bound
  bool found_caller = false;
  if (given != count) {
    for (size_t i = given; i < count; ++i) {
      arguments[i] = take(def.params[i]);
      if (def.params[i] == "caller") found_caller = true;
    }
  } else {
    found_caller = def.explicit_caller;
  }
  Value caller;
  bool bind_caller = def.caller && !found_caller;
  if (bind_caller) {
    const Value* c = take("caller");
    caller = (c && !c->is_null()) ? *c : make_undefined_hint("No caller defined");
  }
  pool = pool_space.first(pool_size);
  std::optional<value::Dict> kwargs;  // made only for a macro that takes them
  if (def.catch_kwargs) {
    kwargs.emplace();
    for (const Keyword* k : pool) kwargs->set(Value(k->name), k->value);
  } else if (!pool.empty()) {
    for (const Keyword* k : pool) {
      if (k->name == "caller") {
        throw value::TypeError("macro " + name() +
                               " was invoked with two values for the special caller argument. "
                               "This is most likely a bug.");
      }
    }
    throw value::TypeError("macro " + name() + " takes no keyword argument " +
                           value::text_repr(pool.front()->name));
  }
  Value varargs;
  if (def.catch_varargs) {
    value::List rest;
    for (size_t i = count; i < args.positional.size(); ++i) rest.push_back(args.positional[i]);
    varargs = Value::tuple(std::move(rest));
  } else if (args.positional.size() > count) {
    throw value::TypeError("macro " + name() + " takes not more than " + std::to_string(count) +
                           " argument(s)");
  }
  Value kwargs_value;
  if (kwargs) kwargs_value = Value(std::move(*kwargs));
  run_macro(prog, def, ctx, closure, arguments, bind_caller ? &caller : nullptr,
            def.catch_kwargs ? &kwargs_value : nullptr, def.catch_varargs ? &varargs : nullptr,
            out);
}

// The macro's body run in a frame of its own, with arguments[i] (or the default, or an
// Undefined) for each parameter and the call's own names that are given.
[[gnu::always_inline]] inline void Renderer::run_macro(const std::shared_ptr<const Program>& prog,
                                                       const MacroDef& def,
                                                       const std::shared_ptr<ContextState>& ctx,
                                                       const FramePtr& closure,
                                                       const Value** arguments, Value* caller,
                                                       Value* kwargs, Value* varargs, Output& out) {
  const size_t count = def.params.size();
  step();
  value::DepthGuard g(call_depth_, env_.limits.max_call_depth, "macro calls");
  FramePtr owned = take_frame(closure);
  Frame* frame = owned.get();  // the scope holds it: no second count while the call runs
  // a reused frame has the room already: no call for it
  if (const size_t room = count + def.unbound.size() + 3; frame->vars.capacity() < room) {
    frame->vars.reserve(room);
  }
  if (!def.unbound.empty()) bind_unbound(*frame, def.unbound);
  Scope sc{ctx, prog, std::move(owned), &out, nullptr, nullptr, false, nullptr};
  size_t first_default = count - def.defaults.size();
  const bool distinct = def.distinct_params;
  auto put = [&](std::string_view name, uint64_t key, Value v) {
    if (distinct) {
      frame->vars.emplace_back(name, key, std::move(v));
    } else {
      frame->set(name, std::move(v));
    }
  };
  // a parameter not given: its default, evaluated where the ones before it are bound, or an
  // Undefined that names it
  auto missing = [&](size_t i) {
    if (i >= first_default) return eval(*def.defaults[i - first_default], sc);
    return make_undefined_hint("parameter " + value::text_repr(def.params[i]) +
                               " was not provided");
  };
  if (distinct) {  // each argument copied once, straight into the frame
    for (size_t i = 0; i < count; ++i) {
      if (arguments[i]) {
        frame->vars.emplace_back(def.params[i], def.param_keys[i], *arguments[i]);
      } else {
        frame->vars.emplace_back(def.params[i], def.param_keys[i], missing(i));
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      frame->set(def.params[i], arguments[i] ? Value(*arguments[i]) : missing(i));
    }
  }
  if (caller) put("caller", name_key("caller"), std::move(*caller));
  if (kwargs) put("kwargs", name_key("kwargs"), std::move(*kwargs));
  if (varargs) put("varargs", name_key("varargs"), std::move(*varargs));
  exec_body(def.body, sc);
  give_back_frame(std::move(sc.frame));
}

std::shared_ptr<const Program> Renderer::load_template(const Value& name) {
  check_defined(name);
  if (!name.is_text()) {
    throw value::TypeError("template name must be a string, not '" + name.type_name() + "'");
  }
  return env_.load(name.as_text());
}

std::shared_ptr<const Program> Renderer::select_template(const Value& names) {
  const value::List& list = names.as_list();
  if (list.empty()) throw TemplatesNotFound("Tried to select from an empty list of templates.");
  std::string tried;
  for (const Value& n : list) {
    try {
      return load_template(n);
    } catch (const TemplateNotFound&) {
    }
    if (!tried.empty()) tried += ", ";
    tried += n.str();
  }
  throw TemplatesNotFound("none of the templates given were found: " + tried);
}

std::shared_ptr<ContextState> Renderer::child_context(const std::shared_ptr<const Program>& p,
                                                      Scope& sc, bool with_context) {
  value::Dict vars;
  if (with_context) {
    // everything the including template sees: its context, then its locals (inner first wins)
    vars = *sc.ctx->given;
    for (const auto& [k, v] : sc.ctx->vars) vars.set(k, v);
    std::vector<Frame*> chain;
    for (Frame* f = sc.frame.get(); f; f = f->parent.get()) chain.push_back(f);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const Frame::Var& var : (*it)->vars) {
        if (!is_unbound(var.value)) vars.set(Value(var.name), var.value);
      }
    }
  }
  auto ctx = make_context(sc.ctx->env, p, std::move(vars));
  own(ctx);
  return ctx;
}

Value Renderer::make_module(const std::shared_ptr<const Program>& p, Scope& sc, bool with_context) {
  auto ctx = child_context(p, sc, with_context);
  Output body;
  render_root(p, ctx, body);
  value::Dict attrs;
  for (const std::string& n : ctx->exported) {
    if (const Value* v = ctx->vars.find(n)) attrs.set(Value(n), *v);
  }
  return Value(std::make_shared<TemplateModule>(p->name, std::move(attrs), body.take()));
}

// ---------------------------------------------------------------------------------------------
// Expressions

namespace {
// Past the frames: kept out of the frame walk, so that the walk needs few registers.
[[gnu::noinline]] const Value* lookup_in_context(std::string_view name, const ContextState& ctx) {
  if (name == "self" || name == "super") return nullptr;
  return ctx.find(name);
}
}  // namespace

[[gnu::always_inline]] inline const Value* Renderer::lookup_ptr(std::string_view name, uint64_t key,
                                                                Scope& sc) {
  for (Frame* f = sc.frame.get(); f; f = f->parent.get()) {
    if (Value* v = f->find(name, key)) return v;
  }
  return lookup_in_context(name, *sc.ctx);
}

// The member n.key of d, or null. Records of one shape keep a key at one place: the place of
// the last find is tried first.
[[gnu::always_inline]] inline const Value* dict_member(const GetattrExpr& n, const value::Dict& d) {
  const auto& entries = d.entries();
  const size_t slot = n.slot.load(std::memory_order_relaxed);
  if (slot < entries.size() && entries[slot].first.is_text() &&
      value::detail::same_chars(entries[slot].first, n.key)) {
    return &entries[slot].second;
  }
  const Value* v = d.find(n.key);
  if (v != nullptr) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (&entries[i].second == v) {
        n.slot.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
        break;
      }
    }
  }
  return v;
}

inline const Value* Renderer::printed_member(const Expr& e, Scope& sc, Value& tmp) {
  const auto& n = static_cast<const GetattrExpr&>(e);
  if (n.obj->kind != ExprKind::Name || n.dict_attribute) return nullptr;
  const auto& name = static_cast<const NameExpr&>(*n.obj);
  // A loop variable's record, its key where the last one kept it: found with no call and few
  // registers. Anything else goes on from what was found.
  const Value* obj = nullptr;
  Frame* f = sc.frame.get();
  if (f) {
    obj = f->find(name.name, name.key);
    if (obj && obj->is_dict()) {
      const auto& entries = obj->as_dict().entries();
      const size_t slot = n.slot.load(std::memory_order_relaxed);
      if (slot < entries.size() && entries[slot].first.is_text() &&
          value::detail::same_chars(entries[slot].first, n.key)) {
        return &entries[slot].second;
      }
    }
  }
  return printed_member_rest(n, obj, f, sc, tmp);
}

// printed_member past the innermost frame f, where the name was (obj) or was not (null) found.
const Value* Renderer::printed_member_rest(const GetattrExpr& n, const Value* obj, Frame* f,
                                           Scope& sc, Value& tmp) {
  if (obj == nullptr) {
    const auto& name = static_cast<const NameExpr&>(*n.obj);
    for (f = f ? f->parent.get() : nullptr; f && !obj; f = f->parent.get()) {
      obj = f->find(name.name, name.key);
    }
    if (obj == nullptr) obj = lookup_in_context(name.name, *sc.ctx);
  }
  if (obj == nullptr) return nullptr;
  if (obj->is_object()) {
    // {{ loop.index }}: the counters made where a print can take them
    const value::Object* raw = obj->as_object().get();
    if (!same_type<LoopObject>(*raw)) return nullptr;
    return static_cast<const LoopObject*>(raw)->counter(n.loop, tmp);
  }
  if (!obj->is_dict()) return nullptr;
  return dict_member(n, obj->as_dict());
}

const Value* Renderer::eval_ptr(const Expr& e, Scope& sc, Value& tmp) {
  switch (e.kind) {
    case ExprKind::Const:
      return &static_cast<const ConstExpr&>(e).value;
    case ExprKind::Name:
      if (const Value* v = lookup_ptr(static_cast<const NameExpr&>(e), sc)) return v;
      break;
    case ExprKind::Getattr: {
      const auto& n = static_cast<const GetattrExpr&>(e);
      Value otmp;
      // x.y on a variable x, the common case, looks x up without a second call
      const Value* obj = n.obj->kind == ExprKind::Name
                             ? lookup_ptr(static_cast<const NameExpr&>(*n.obj), sc)
                             : nullptr;
      if (obj == nullptr) obj = eval_ptr(*n.obj, sc, otmp);
      if (obj->is_dict() && !n.dict_attribute) {
        if (const Value* v = dict_member(n, obj->as_dict())) {
          if (obj != &otmp) return v;
          replace(tmp, Value(*v));
          return &tmp;
        }
      }
      if (obj->is_object()) {
        const value::Object* raw = obj->as_object().get();
        if (same_type<LoopObject>(*raw)) {  // the loop variables, without a cast search
          if (const Value* v = static_cast<const LoopObject*>(raw)->attr(n.loop, tmp)) return v;
        } else if (same_type<TemplateModule>(*raw)) {
          // an imported macro (ui.field): where the module keeps it, not copied
          const auto* module = static_cast<const TemplateModule*>(raw);
          if (const Value* v = dict_member(n, module->attrs())) return v;
        } else if (same_type<Namespace>(*raw)) {
          if (const Value* v = static_cast<const Namespace*>(raw)->attrs().find(n.key)) return v;
        }
        replace(tmp, getattr(*obj, n.attr));
      } else {
        replace(tmp, getattr_plain(*obj, n.attr, n.dict_attribute));
      }
      return &tmp;
    }
    default:
      break;
  }
  replace(tmp, eval(e, sc));
  return &tmp;
}

bool Renderer::test(const Expr& e, Scope& sc) {
  switch (e.kind) {
    case ExprKind::Not:
      return !test(*static_cast<const UnaryExpr&>(e).operand, sc);
    case ExprKind::Getattr: {
      // {% if item.children %} on a record without the key: false, no Undefined made for it
      const auto& n = static_cast<const GetattrExpr&>(e);
      if (!n.dict_attribute && n.obj->kind == ExprKind::Name) {
        const Value* obj = lookup_ptr(static_cast<const NameExpr&>(*n.obj), sc);
        if (obj && obj->is_dict()) {
          const Value* v = dict_member(n, obj->as_dict());
          return v && truthy(*v);
        }
        // {% if loop.last %}: the loop's counters and flags made here, the loop found once
        if (obj && obj->is_object() && same_type<LoopObject>(*obj->as_object())) {
          Value tmp;
          const auto& loop = static_cast<const LoopObject&>(*obj->as_object());
          if (const Value* v = loop.counter(n.loop, tmp)) return truthy(*v);
        }
      }
      Value tmp;
      return truthy(*eval_ptr(e, sc, tmp));
    }
    case ExprKind::Const:
    case ExprKind::Name: {
      Value tmp;
      return truthy(*eval_ptr(e, sc, tmp));
    }
    default:
      return truthy(eval_node(e, sc));
  }
}

Value Renderer::lookup(std::string_view name, Scope& sc) {
  const uint64_t key = name_key(name);
  for (Frame* f = sc.frame.get(); f; f = f->parent.get()) {
    if (Value* v = f->find(name, key)) return *v;
  }
  if (name == "self") return Value(std::make_shared<TemplateReference>(sc.ctx, sc.block_parent));
  if (name == "super" && sc.block) {
    auto it = sc.ctx->blocks.find(sc.block->name);
    if (it != sc.ctx->blocks.end()) {
      const auto& stack = it->second;
      for (size_t i = 0; i < stack.size(); ++i) {
        if (stack[i].block == sc.block) {
          if (i + 1 < stack.size()) {
            return Value(
                std::make_shared<BlockReference>(sc.block->name, sc.ctx, i + 1, sc.block_parent));
          }
          break;
        }
      }
    }
    return make_undefined_hint("there is no parent block called " +
                               value::text_repr(sc.block->name) + ".");
  }
  if (const Value* v = sc.ctx->find(name)) return *v;
  return make_undefined(name);
}

void Renderer::eval_args(const CallArgs& ca, Scope& sc, CallBuffer& buf) {
  // most calls take no arguments or fit a reused buffer: the out-of-line reserve is skipped
  if (buf.positional.capacity() < ca.args.size()) buf.positional.reserve(ca.args.size());
  for (const ExprPtr& e : ca.args) buf.positional.push_back(arg_value(*e, sc));
  for (const KeywordArg& k : ca.kwargs) {
    buf.keywords.push_back(Keyword{k.name, arg_value(*k.value, sc)});
  }
  if (ca.dyn_args) {
    Value extra = eval(*ca.dyn_args, sc);
    for (Value& v : iterate(extra)) buf.positional.push_back(std::move(v));
  }
  if (ca.dyn_kwargs) {
    Value extra = eval(*ca.dyn_kwargs, sc);
    if (!extra.is_dict()) {
      throw value::TypeError("argument after ** must be a mapping, not " + extra.type_name());
    }
    buf.keepalive.push_back(extra);
    for (const auto& [k, v] : buf.keepalive.back().as_dict()) {
      if (!k.is_text()) throw value::TypeError("keywords must be strings");
      for (const Keyword& have : buf.keywords) {
        if (have.name == k.as_text()) {
          throw value::TypeError("got multiple values for keyword argument '" + k.as_text() + "'");
        }
      }
      buf.keywords.push_back(Keyword{k.as_text(), v});
    }
  }
}

namespace {
[[noreturn, gnu::noinline]] void no_filter(const FilterExpr& f) {
  throw TemplateRuntimeError("No filter named '" + f.name + "' found.");
}
}  // namespace

[[gnu::always_inline]] inline Value Renderer::run_filter(const FilterExpr& f, const Value& input,
                                                         const Args& args) {
  if (f.filter_fn) return f.filter_fn(*this, input, args);
  if (!f.filter) no_filter(f);
  return (*f.filter)(*this, input, args);
}

Value Renderer::apply_filter(const FilterExpr& f, const Value& input, Scope& sc) {
  return with_args(f.args, sc, [&](const Args& args) { return run_filter(f, input, args); });
}

// x | f(...): with no argument to evaluate nothing runs between finding x and the filter, so x
// is not copied; with them it is, as an argument may change where it lives.
Value Renderer::filter_expr(const FilterExpr& f, Scope& sc) {
  if (f.args.ready) {
    Value tmp;
    const Value* input = &tmp;
    if (f.input) {
      // a variable or a record's member, the usual input, found inline
      const Expr& in = *f.input;
      input = in.kind == ExprKind::Getattr ? printed_member(in, sc, tmp) : variable(in, sc);
      if (input == nullptr) input = eval_ptr(in, sc, tmp);
    }
    return run_filter(f, *input, f.args.ready_args());
  }
  Value input = f.input ? eval(*f.input, sc) : Value();
  return apply_filter(f, input, sc);
}

// a ~ b ~ ...: most results are short ('card-' ~ name), so they are put together on the stack
// and made a text once; a longer one goes on in an Output.
Value Renderer::concat(const SeqExpr& e, Scope& sc) {
  char room[64];
  size_t used = 0;
  Output more;
  bool spilled = false;
  for (const ExprPtr& item : e.items) {
    Value tmp;
    const Value* v = eval_ptr(*item, sc, tmp);
    if (!spilled) {
      if (v->is_text() && v->as_text().size() <= sizeof room - used) {
        const std::string_view t = v->as_text();
        std::memcpy(room + used, t.data(), t.size());
        used += t.size();
        continue;
      }
      if (v->is_int() && sizeof room - used >= 24) {
        if (auto i = v->as_int().as_int64()) {
          used = static_cast<size_t>(std::to_chars(room + used, room + sizeof room, *i).ptr - room);
          continue;
        }
      }
      spilled = true;
      more.append(std::string_view(room, used));
    }
    append_value(more, *v);
  }
  if (!spilled) return Value(std::string_view(room, used));
  return Value(more.take());
}

Value Renderer::eval_filter_chain(const Expr& e, const Value& hole, Scope& sc) {
  const auto& f = static_cast<const FilterExpr&>(e);
  Value input = f.input ? eval_filter_chain(*f.input, hole, sc) : hole;
  return apply_filter(f, input, sc);
}

bool Renderer::compare(CmpOp op, const Value& a, const Value& b) {
  switch (op) {
    case CmpOp::Eq:
      return a == b;
    case CmpOp::Ne:
      return !(a == b);
    case CmpOp::In:
    case CmpOp::NotIn: {
      bool r;
      if (b.is_object()) {
        r = false;
        for (const Value& item : iterate(b)) {
          if (item == a) {
            r = true;
            break;
          }
        }
      } else {
        r = value::ops::contains(b, a);
      }
      return op == CmpOp::In ? r : !r;
    }
    default:
      break;
  }
  check_defined(a);
  check_defined(b);
  switch (op) {
    case CmpOp::Lt:
      return value::ops::lt(a, b);
    case CmpOp::LtEq:
      return value::ops::le(a, b);
    case CmpOp::Gt:
      return value::ops::gt(a, b);
    default:
      return value::ops::ge(a, b);
  }
}

Value Renderer::eval_node(const Expr& e, Scope& sc) {
  switch (e.kind) {
    case ExprKind::Const:
      return static_cast<const ConstExpr&>(e).value;
    case ExprKind::Name:
      return lookup(static_cast<const NameExpr&>(e).name, sc);
    case ExprKind::Getattr: {
      // eval_ptr remembers where records of one shape keep the key
      Value tmp;
      const Value* v = eval_ptr(e, sc, tmp);
      if (v == &tmp) return tmp;
      return *v;
    }
    case ExprKind::Getitem: {
      const auto& n = static_cast<const GetitemExpr&>(e);
      Value obj = eval(*n.obj, sc);
      if (n.key->kind == ExprKind::Slice) {
        const auto& s = static_cast<const SliceExpr&>(*n.key);
        Value start = s.start ? eval(*s.start, sc) : Value();
        Value stop = s.stop ? eval(*s.stop, sc) : Value();
        Value step = s.step ? eval(*s.step, sc) : Value();
        if (n.folded_slice && !obj.is_object()) {
          try {
            return value::ops::slice(obj, start, stop, step);
          } catch (const value::TypeError&) {
          } catch (const value::IndexError&) {
          }
          return make_undefined_hint(obj.type_name() + " object has no element slice(" +
                                     start.repr() + ", " + stop.repr() + ", " + step.repr() + ")");
        }
        // slices bypass Jinja2's getitem: Python's own errors come through
        check_defined(obj);
        if (obj.is_object()) {
          if (const auto* o = engine_object(*obj.as_object())) {
            if (auto r = o->slice(start, stop, step)) return std::move(*r);
          }
          throw value::TypeError("'" + obj.type_name() + "' object is not subscriptable");
        }
        return value::ops::slice(obj, start, stop, step);
      }
      return getitem(obj, eval(*n.key, sc));
    }
    case ExprKind::Slice:
      throw value::TypeError("slice outside a subscript");
    case ExprKind::Call: {
      const auto& n = static_cast<const CallExpr&>(e);
      if (is_loop_method(n)) {
        if (auto loop = loop_method_target(n, sc)) return call_loop_method(*loop, n, sc);
      }
      Value callee = eval(*n.callee, sc);
      return with_args(n.args, sc, [&](const Args& args) { return call(callee, args); });
    }
    case ExprKind::Filter: {
      return filter_expr(static_cast<const FilterExpr&>(e), sc);
    }
    case ExprKind::Test: {
      const auto& f = static_cast<const FilterExpr&>(e);
      Value input = eval(*f.input, sc);
      return with_args(f.args, sc, [&](const Args& args) {
        if (!f.test) throw TemplateRuntimeError("No test named '" + f.name + "' found.");
        return Value((*f.test)(*this, input, args));
      });
    }
    case ExprKind::Neg:
    case ExprKind::Pos: {
      Value v = eval(*static_cast<const UnaryExpr&>(e).operand, sc);
      check_defined(v);
      return e.kind == ExprKind::Neg ? value::ops::neg(v) : value::ops::pos(v);
    }
    case ExprKind::Not:
      return Value(!test(*static_cast<const UnaryExpr&>(e).operand, sc));
    case ExprKind::Binary: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      Value l = eval(*b.left, sc);
      Value r = eval(*b.right, sc);
      check_defined(l);
      // str % x formats an Undefined as its text; every other operator refuses it
      if (!(b.op == BinOp::Mod && l.is_text())) check_defined(r);
      switch (b.op) {
        case BinOp::Add:
          return value::ops::add(l, r);
        case BinOp::Sub:
          return value::ops::sub(l, r);
        case BinOp::Mul:
          return value::ops::mul(l, r);
        case BinOp::Div:
          return value::ops::truediv(l, r);
        case BinOp::FloorDiv:
          return value::ops::floordiv(l, r);
        case BinOp::Mod:
          return value::ops::mod(l, r);
        case BinOp::Pow:
          return value::ops::pow(l, r);
      }
      return Value();
    }
    case ExprKind::And: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      Value l = eval(*b.left, sc);
      if (!truthy(l)) return l;
      return eval(*b.right, sc);
    }
    case ExprKind::Or: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      Value l = eval(*b.left, sc);
      if (truthy(l)) return l;
      return eval(*b.right, sc);
    }
    case ExprKind::Compare: {
      const auto& c = static_cast<const CompareExpr&>(e);
      Value left = eval(*c.first, sc);
      for (const auto& [op, expr] : c.rest) {
        Value right = eval(*expr, sc);
        if (!compare(op, left, right)) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    case ExprKind::Concat:
      return concat(static_cast<const SeqExpr&>(e), sc);
    case ExprKind::Cond: {
      const auto& c = static_cast<const CondExpr&>(e);
      if (test(*c.test, sc)) return eval(*c.then, sc);
      if (c.otherwise) return eval(*c.otherwise, sc);
      return c.missing_else;
    }
    case ExprKind::List:
    case ExprKind::Tuple: {
      const auto& s = static_cast<const SeqExpr&>(e);
      value::List items;
      items.reserve(s.items.size());
      for (const ExprPtr& item : s.items) items.push_back(eval(*item, sc));
      return e.kind == ExprKind::List ? Value(std::move(items)) : Value::tuple(std::move(items));
    }
    case ExprKind::Dict: {
      value::Dict d;
      for (const auto& [k, v] : static_cast<const DictExpr&>(e).items) {
        Value key = eval(*k, sc);
        d.set(std::move(key), eval(*v, sc));
      }
      return Value(std::move(d));
    }
  }
  return Value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ContextState::set_var(std::string_view name, value::Value v) {
  vars.set(value::Value(name), std::move(v));
}

void ContextState::export_name(std::string_view name) {
  for (const std::string& n : exported) {
    if (n == name) return;
  }
  exported.emplace_back(name);
}

std::shared_ptr<ContextState> make_context(const std::shared_ptr<const EnvState>& env,
                                           const std::shared_ptr<const Program>& program,
                                           value::Dict vars) {
  auto ctx = std::make_shared<ContextState>();
  ctx->env = env;
  ctx->program = program;
  ctx->parent = std::move(vars);
  ctx->add_blocks(program);
  return ctx;
}

std::shared_ptr<ContextState> make_render_context(const std::shared_ptr<const EnvState>& env,
                                                  const std::shared_ptr<const Program>& program,
                                                  const value::Dict& vars) {
  auto ctx = make_context(env, program, value::Dict());
  ctx->given = &vars;
  return ctx;
}

void render_template(const std::shared_ptr<ContextState>& ctx, std::string& out) {
  t_error_set = false;
  Renderer r(*ctx->env);
  // The caller holds the context; anything else that still does once the render is over (a
  // macro kept in it) makes a cycle, which the renderer breaks at its end, also after an error.
  struct OwnIfKept {
    Renderer& r;
    const std::shared_ptr<ContextState>& ctx;
    ~OwnIfKept() {
      if (ctx.use_count() > 1) r.own_root(ctx);
    }
  } own_if_kept{r, ctx};
  Output to(std::move(out));
  r.render_root(ctx->program, ctx, to);
  out = to.take();
}

void render_block(const std::shared_ptr<ContextState>& ctx, const BlockRef& block,
                  std::string& out) {
  t_error_set = false;
  Renderer r(*ctx->env);
  Output to(std::move(out));
  r.render_block(block, ctx, nullptr, to);
  out = to.take();
}

}  // namespace detail
}  // namespace jinja
