// One environment and its compiled templates shared by many rendering threads: the cache fills
// once under concurrent first loads, every render gives what a render on one thread gives, and
// each thread sees the location of its own last render error.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "jinja/environment.hpp"
#include "jinja/errors.hpp"

namespace jinja {
namespace {

constexpr int kThreads = 8;

Environment shared_env() {
  return Environment(
      Options{},
      std::make_shared<DictLoader>(std::map<std::string, std::string, std::less<>>{
          {"base.txt",
           "{% block head %}[{{ title | upper }}]{% endblock %}\n"
           "{% block body %}{% endblock %}"},
          {"macros.txt", "{% macro row(k, v) %}{{ k }}={{ v | tojson }};{% endmacro %}"},
          {"page.txt",
           "{% extends 'base.txt' %}{% import 'macros.txt' as m %}"
           "{% block body %}{% for k, v in items | dictsort %}{{ m.row(k, v) }}"
           "{% endfor %}{% include 'part.txt' %}{% endblock %}"},
          {"part.txt", "{{ ns | join(',') }}|{{ (ns | sum) / 3 }}|{{ title | replace('e', '3') }}"},
          {"fails.txt", "line one\n{{ 1 // zero }}"},
      }));
}

value::Dict vars(int n) {
  value::List ns;
  for (int i = 0; i <= n % 13; ++i) ns.push_back(i * n);
  return {{"title", "page " + std::to_string(n)},
          {"items", value::Dict{{"b", n}, {"a", value::List{n, "é"}}, {"c", nullptr}}},
          {"ns", value::Value(std::move(ns))}};
}

TEST(RenderingThreads, ShareOneEnvironmentAndItsTemplates) {
  constexpr int kRenders = 150;
  // What one thread alone renders, from an environment of its own.
  std::vector<std::string> alone;
  {
    Template t = shared_env().get_template("page.txt");
    for (int n = 0; n < kRenders; ++n) alone.push_back(t.render(vars(n)));
  }
  Environment env = shared_env();
  Template compiled = env.get_template("page.txt");
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& wrong = bad[static_cast<size_t>(t)];
      for (int n = t; n < kRenders; n += 2) {
        // The same compiled template, and the environment's cache (macros and the included
        // part are loaded at first use, by whichever thread comes first).
        if (compiled.render(vars(n)) != alone[static_cast<size_t>(n)]) ++wrong;
        if (env.get_template("page.txt").render(vars(n)) != alone[static_cast<size_t>(n)]) ++wrong;
        try {
          env.get_template("fails.txt").render({{"zero", 0}});
          ++wrong;
        } catch (const value::Error&) {
          ErrorLocation where = last_error_location();
          if (where.name != "fails.txt" || where.line != 2) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace jinja
