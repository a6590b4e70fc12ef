/*
 * Keeps one lazily built environment per folder kind in a process-wide registry behind a single
 * mutex. A lookup turns the kind into an index, then builds or reuses the slot at that index.
 * Changing the root empties all slots, so the next lookup of a kind builds over the new folder.
 */
#include "zelq_quelmor/template/template.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "value/error.hpp"

namespace zelq_quelmor {

namespace {

constexpr std::array<std::string_view, 4> kKinds = {"missions", "reviews", "skills", "tasks"};

struct Registry {
  std::mutex mutex;
  std::filesystem::path root = "./templates";
  std::array<std::optional<jinja::Environment>, kKinds.size()> envs;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

jinja::Environment Template::get_jinja_env(std::string_view kind) {
  // kKinds.size() doubles as "not found": "skills" gives 2, while an unknown kind leaves 4 and
  // throws before the lock is taken.
  size_t index = kKinds.size();
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) index = i;
  }
  if (index == kKinds.size()) {
    throw value::InvalidValue("unknown template folder kind '" + std::string(kind) +
                              "' (expected missions, reviews, skills or tasks)");
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.envs[index]) {
    r.envs[index].emplace(jinja::Options{},
                          std::make_shared<jinja::FileSystemLoader>(r.root / kKinds[index]));
  }
  // The handle is copied while the lock is held, so set_root cannot reset the slot during the
  // copy.
  return *r.envs[index];
}

void Template::set_root(std::filesystem::path root) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.root = std::move(root);
  for (auto& e : r.envs) e.reset();
}

std::filesystem::path Template::root() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.root;
}

}  // namespace zelq_quelmor
