/*
 * Turns a template name or text into a compiled program and renders it to a string. A lookup by
 * name goes through the cache in the shared environment state, then the loader, then the compiler;
 * the resulting Template holds that state and the program by shared pointer. Each render builds
 * its own context over them. The mutex guards only the cache, so filters, tests and globals must
 * be registered before other threads load or render.
 */
#include "jinja/environment.hpp"

#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "jinja/detail/render.hpp"
#include "value/utf8.hpp"

namespace jinja {

namespace detail {

// User additions are searched first, so a filter added under a built-in name overrides it. The
// pointer stays valid as the map grows, but adding the same name again changes the filter behind
// it.
const Filter* EnvState::find_filter(std::string_view name) const {
  std::string key(name);
  if (auto it = filters.find(key); it != filters.end()) return &it->second;
  const auto& builtin = builtin_filters();
  if (auto it = builtin.find(key); it != builtin.end()) return &it->second;
  return nullptr;
}

const Test* EnvState::find_test(std::string_view name) const {
  std::string key(name);
  if (auto it = tests.find(key); it != tests.end()) return &it->second;
  const auto& builtin = builtin_tests();
  if (auto it = builtin.find(key); it != builtin.end()) return &it->second;
  return nullptr;
}

std::shared_ptr<const Program> EnvState::compile_text(std::string_view text, std::string name,
                                                      std::string filename, bool named) const {
  // The environment passes itself as the registry, so the compiler's name lookups come back to
  // find_filter and find_test.
  return compile(text, std::move(name), std::move(filename), named, options, limits, *this);
}

// The lock covers only the two cache accesses; loading and compiling run outside it, so a slow
// load does not block other names. Two threads missing the same name may both compile it: the
// later store wins, and each caller keeps a valid program.
std::shared_ptr<const Program> EnvState::load(std::string_view name) const {
  std::string key(name);
  CacheEntry entry;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) {
      entry = it->second;
      found = true;
    }
  }
  // A stale entry falls through to a reload. If that throws, the old entry stays cached and the
  // next load checks it again.
  if (found && (!entry.uptodate || (*entry.uptodate)())) return entry.program;
  if (!loader) throw TemplateNotFound(key);
  Source src = loader->get_source(name);
  auto program = compile_text(src.text, key, src.filename, true);
  {
    std::lock_guard<std::mutex> lock(mutex);
    cache[key] = CacheEntry{program, src.uptodate ? std::make_shared<const std::function<bool()>>(
                                                        std::move(src.uptodate))
                                                  : nullptr};
  }
  return program;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Loaders

namespace {

// False for a failed stat and for whatever is not a regular file, such as a directory; st is
// meaningful only on true.
bool file_stamp(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that exists but cannot be read is the OS error, as Python's open()/read() raise it,
// not a missing template: the caller must see why.
[[noreturn]] void throw_os_error(int err, const std::string* file) {
  const char* kind = "OSError";
  if (err == EACCES || err == EPERM)
    kind = "PermissionError";
  else if (err == EISDIR)
    kind = "IsADirectoryError";
  else if (err == ENOTDIR)
    kind = "NotADirectoryError";
  else if (err == EAGAIN)
    kind = "BlockingIOError";
  // Python's message is the untranslated one, whatever locale the host has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string msg = "[Errno " + std::to_string(err) + "] " + strerror_l(err, c_locale);
  // A failed open names the file; a failed read passes null, so error 13 then reads just "[Errno
  // 13] Permission denied".
  if (file) msg += ": " + value::text_repr(*file);
  throw value::Error(kind, msg);
}

// Closes the descriptor on every way out of the read.
struct FileHandle {
  // Negative when the open failed. A copy of the handle would close the same descriptor twice.
  int fd;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file; nullopt when it vanished between the stat and the open.
std::optional<std::string> read_file(const std::string& file) {
  FileHandle h{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (h.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(errno, &file);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(h.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any bytes were transferred, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      throw_os_error(errno, nullptr);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

FileSystemLoader::FileSystemLoader(std::filesystem::path folder) : folder_(std::move(folder)) {}

Source FileSystemLoader::get_source(std::string_view name) const {
  std::string n(name);
  // The system calls take a C string, so a NUL would cut the path short and open a file other than
  // the one named.
  if (n.find('\0') != std::string::npos) throw TemplateNotFound(n);
  std::filesystem::path path = folder_;
  size_t start = 0;
  // Rebuilds the path piece by piece below folder_: "/a//./b.html" becomes a/b.html under it, and
  // any ".." piece is refused. The last piece sets start to size + 1, which ends the loop, also
  // for an empty name.
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    std::string piece = n.substr(start, slash - start);
    if (piece == "..") throw TemplateNotFound(n);
    if (!piece.empty() && piece != ".") path /= piece;
    start = slash + 1;
  }
  std::string file = path.lexically_normal().string();
  struct stat st {};
  // Names such as "" or "." add no piece and leave the folder itself.
  if (file == folder_.lexically_normal().string() || !file_stamp(file, st)) {
    throw TemplateNotFound(n);
  }
  // The stat must come before the read. A write between the two leaves an older stamp on newer
  // text, which costs one reload; the reverse order could keep old text as current.
  std::optional<std::string> read = read_file(file);
  if (!read) throw TemplateNotFound(n);
  std::string text = std::move(*read);
  value::utf8::check(text);
  auto mtime = st.st_mtim;
  auto size = st.st_size;
  Source src;
  src.text = std::move(text);
  src.filename = file;
  // Captures by value because the cache keeps this closure after the call returns. A deleted file
  // also counts as out of date, and the reload then reports it as not found.
  src.uptodate = [file, mtime, size]() {
    struct stat now {};
    return file_stamp(file, now) && now.st_mtim.tv_sec == mtime.tv_sec &&
           now.st_mtim.tv_nsec == mtime.tv_nsec && now.st_size == size;
  };
  return src;
}

DictLoader::DictLoader(std::map<std::string, std::string, std::less<>> templates)
    : templates_(std::make_shared<const std::map<std::string, std::string, std::less<>>>(
          std::move(templates))) {}

Source DictLoader::get_source(std::string_view name) const {
  auto it = templates_->find(name);
  if (it == templates_->end()) throw TemplateNotFound(std::string(name));
  // The map is const after construction, so no up-to-date check is needed and a cached program
  // stays current.
  return Source{it->second, "", nullptr};
}

// ---------------------------------------------------------------------------------------------
// Environment

Environment::Environment(Options options, std::shared_ptr<const Loader> loader, Limits limits)
    : state_(std::make_shared<detail::EnvState>()) {
  state_->options = std::move(options);
  state_->limits = limits;
  state_->loader = std::move(loader);
  // Copied in first, so a later add_global of the same name replaces the built-in.
  for (const auto& [k, v] : builtin_globals()) state_->globals.set(value::Value(k), v);
}

const Options& Environment::options() const {
  return state_->options;
}
const Limits& Environment::limits() const {
  return state_->limits;
}

Template Environment::get_template(std::string_view name) const {
  return Template(state_, state_->load(name));
}

Template Environment::select_template(const std::vector<std::string>& names) const {
  if (names.empty()) throw TemplatesNotFound("Tried to select from an empty list of templates.");
  std::string tried;
  for (const std::string& n : names) {
    try {
      // Only TemplateNotFound moves on to the next name; another failure, such as an unreadable
      // file, ends the search.
      return get_template(n);
    } catch (const TemplateNotFound&) {
    }
    if (!tried.empty()) tried += ", ";
    tried += n;
  }
  throw TemplatesNotFound("none of the templates given were found: " + tried);
}

Template Environment::from_string(std::string_view source, std::string name) const {
  // The lexer reads UTF-8 that the file loader has checked; text given here is checked alike.
  value::utf8::check(source);
  // Bypasses the cache: each call compiles anew, and the name cannot be fetched through
  // get_template.
  return Template(state_, state_->compile_text(source, std::move(name), "", false));
}

void Environment::add_filter(std::string name, Filter filter) {
  // Names are resolved during compilation, so a filter must be added before the templates that use
  // it are loaded.
  state_->filters[std::move(name)] = std::move(filter);
}
void Environment::add_test(std::string name, Test test) {
  state_->tests[std::move(name)] = std::move(test);
}
void Environment::add_global(std::string name, value::Value v) {
  // Globals are looked up last and at render time, so a template variable of the same name hides
  // this one.
  state_->globals.set(value::Value(std::move(name)), std::move(v));
}

// ---------------------------------------------------------------------------------------------
// Template, Context, Blocks

namespace {

// Template variables are Python keyword arguments: dict(**vars) refuses other keys.
void check_names(const value::Dict& vars) {
  for (const auto& [k, v] : vars) {
    if (!k.is_text()) throw value::TypeError("keywords must be strings");
  }
}

}  // namespace

std::string Template::render(const value::Dict& vars) const {
  check_names(vars);
  // The context borrows vars instead of copying, which works because it does not outlive this
  // call.
  auto ctx = detail::make_render_context(env_, program_, vars);
  std::string out;
  // the last output size is a good guess of the next one
  out.reserve(program_->output_hint.load(std::memory_order_relaxed));
  detail::render_template(ctx, out);
  // Adds an eighth as headroom: 8000 bytes of output reserve 9000 next time. Relaxed order is
  // enough, since an outdated hint costs only a reallocation or spare memory.
  program_->output_hint.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

Context Template::new_context(value::Dict vars) const {
  check_names(vars);
  // Unlike render, the context takes over its own dict, as it may outlive the caller's variables.
  return Context(detail::make_context(env_, program_, std::move(vars)));
}

Blocks Template::blocks() const {
  Blocks b;
  b.env_ = env_;
  b.program_ = program_;
  return b;
}

const std::string& Template::name() const {
  return program_->name;
}
const std::string& Template::filename() const {
  return program_->filename;
}

const value::Dict& Context::vars() const {
  // Only the variables given at creation; top-level assignments made while rendering are kept
  // apart.
  return *state_->given;
}

bool Blocks::contains(std::string_view name) const {
  return program_->find_block(name) != nullptr;
}

BlockRenderer Blocks::at(std::string_view name) const {
  const detail::BlockStmt* b = program_->find_block(name);
  if (!b) throw value::MissingKey(value::text_repr(std::string(name)));
  auto program = program_;
  // b points into the program's tree, so the closure holds the program to keep it alive after the
  // Blocks object is gone. The result has exactly one piece, even when the block renders nothing.
  return [program, b](Context& ctx) {
    std::string out;
    detail::render_block(ctx.state_, detail::BlockRef{program, b}, out);
    std::vector<std::string> pieces;
    pieces.push_back(std::move(out));
    return pieces;
  };
}

std::vector<std::string> Blocks::names() const {
  std::vector<std::string> out;
  for (const detail::BlockStmt* b : program_->blocks) out.push_back(b->name);
  return out;
}

size_t Blocks::size() const {
  return program_->blocks.size();
}

std::string concat(const std::vector<std::string>& pieces) {
  size_t n = 0;
  // Summing the sizes first lets the appends below run without reallocating.
  for (const std::string& p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (const std::string& p : pieces) out += p;
  return out;
}

}  // namespace jinja
