#!/usr/bin/python3
"""Runs the template-engine benchmark and Python's Jinja2 on the same templates and data and
prints the ratios.

Usage: bench/compare_jinja.py [BUILD_DIR]   (a release build; default build/release)
Inputs, written to a scratch folder that both sides read: a tiny one-variable template; the
default mission prompt (trim_blocks) with 50 and with 500 context items; a 6 KB page with
loops, macros, filters and includes. Both sides compile each template from text and render the
compiled template with the same variables (JSON).
"""
import json
import os
import sys
import tempfile

import jinja2

import gbench

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools", "oracle"))
from gen_jinja import MISSION_PROMPT  # noqa: E402

MACROS = """{% macro field(name, value, kind='text') -%}
<div class="field field-{{ kind }}"><label>{{ name | title }}</label>
<span>{{ value | default('n/a') }}</span></div>
{%- endmacro %}
{% macro badge(text, level=1) -%}
<b class="badge l{{ level }}">{{ text | upper | truncate(12) }}</b>
{%- endmacro %}
"""

HEADER = """<header><h1>{{ site.title | e }}</h1>
<nav>{% for link in site.links %}<a href="{{ link.url }}"{% if loop.first %} class="first"{% endif %}>{{ link.label }}</a>{{ " | " if not loop.last }}{% endfor %}</nav>
</header>
"""

FOOTER = """<footer>{{ site.title }} &copy; {{ year }} - {{ users | length }} users, {{ users | selectattr('active') | list | length }} active</footer>
"""

PAGE = """{% import 'macros.html' as ui %}<!DOCTYPE html>
<html><head><title>{{ site.title }} - {{ page_title }}</title></head>
<body>
{% include 'header.html' %}
<main>
<h2>{{ page_title | capitalize }}</h2>
<p>{{ intro | wordcount }} words: {{ intro | truncate(60) }}</p>
<table>
{% for user in users | sort(attribute='name') %}
  <tr class="{{ loop.cycle('odd', 'even') }}">
    <td>{{ loop.index }}</td>
    <td>{{ ui.field('name', user.name) }}</td>
    <td>{{ ui.field('email', user.email, kind='mail') }}</td>
    <td>{% if user.active %}{{ ui.badge('active') }}{% else %}{{ ui.badge('inactive', 2) }}{% endif %}</td>
    <td>{{ user.score | round(1) }} / {{ "%.2f" | format(user.score / 3) }}</td>
    <td>{% for tag in user.tags %}{{ tag | lower }}{{ ", " if not loop.last }}{% endfor %}</td>
  </tr>
{% endfor %}
</table>
<ul>
{% for group, members in users | groupby('group') %}
  <li>{{ group }}: {{ members | map(attribute='name') | join(', ') }} ({{ members | sum(attribute='score') }})</li>
{% endfor %}
</ul>
{% set ns = namespace(total=0) %}
{% for user in users %}{% set ns.total = ns.total + user.score %}{% endfor %}
<p>Total {{ ns.total }}, average {{ (ns.total / (users | length)) | round(2) }}</p>
<dl>
{% for key, value in settings | dictsort %}
  <dt>{{ key }}</dt><dd>{{ value | string | replace('_', ' ') }}</dd>
{% endfor %}
</dl>
{% filter upper %}{{ notice }}{% endfilter %}
<section class="cards">
{% macro card(title, css='card') -%}
<article class="{{ css }}"><h3>{{ title }}</h3>{{ caller() }}</article>
{%- endmacro %}
{% for user in users if user.active %}
{% call card(user.name | title, 'card card-' ~ user.group) %}
  <p>{{ user.name }} ({{ user.email | replace('@', ' at ') }}) belongs to {{ user.group | upper }}
  and carries {{ user.tags | length }} tag{{ 's' if user.tags | length != 1 }}:
  {{ user.tags | join(' / ') }}. Score {{ '%5.1f' | format(user.score) }},
  rank {{ loop.index }} of {{ loop.length }}{% if loop.last %} (last){% endif %}.</p>
{% endcall %}
{% endfor %}
</section>
<aside>
<ul class="menu">
{% for item in menu recursive %}
  <li class="depth{{ loop.depth }}">{{ item.label }}{% if item.children %}<ul>{{ loop(item.children) }}</ul>{% endif %}</li>
{% endfor %}
</ul>
</aside>
<section class="about">
<h2>About this page</h2>
<p>This section is ordinary markup of the kind most page templates carry around their
dynamic parts: headings, paragraphs, lists and a little table. It is copied to the output
unchanged, so it measures how fast the engine moves template data into the result.</p>
<ol>
  <li>Members are listed in name order with their e-mail address and state.</li>
  <li>Groups are summed from the member scores, rounded as the template says.</li>
  <li>Settings are printed in key order, with underscores shown as spaces.</li>
  <li>Cards show the active members only, each through a macro called with a body.</li>
  <li>The menu on the side is a recursive loop over a small tree of links.</li>
</ol>
<table class="legend">
  <tr><th>Mark</th><th>Meaning</th></tr>
  <tr><td>l1</td><td>an active member, shown with a plain badge</td></tr>
  <tr><td>l2</td><td>an inactive member, shown with a dimmed badge</td></tr>
  <tr><td>odd / even</td><td>alternating rows of the member table</td></tr>
</table>
<p>{{ lipsum(1, false, 20, 30) | length > 0 }} - generated {{ year }} for {{ site.title | striptags }}.</p>
</section>
<section class="help">
<h2>Help</h2>
<p>Each member row links to the member's own page, where the full history of scores is shown
together with the groups the member has belonged to. Scores are recomputed every night from
the activity of the last thirty days; a member without activity keeps the last score but is
marked inactive until the next contribution arrives.</p>
<p>Groups are formed by the organisers at the start of each season. A member stays in one
group for the whole season; moving between groups is possible on request, and the history
keeps both memberships with their dates.</p>
<h3>Frequently asked questions</h3>
<dl class="faq">
{% for q, a in [('How is the score computed?', 'From the activity of the last thirty days.'),
                ('Why is a member inactive?', 'No activity was recorded in the last period.'),
                ('Can I change my group?', 'Yes, ask the organisers before the season starts.'),
                ('Who sees my e-mail address?', 'Only signed-in members of the site.')] %}
  <dt>{{ loop.index }}. {{ q }}</dt>
  <dd>{{ a }}{% if not loop.last %} <a href="#faq{{ loop.index + 1 }}">next</a>{% endif %}</dd>
{% endfor %}
</dl>
<p>The figures on this page are refreshed when the page is rendered, so two visits a few
minutes apart may show different totals while scores are being recomputed. Averages are
rounded to two places and totals are shown as stored; neither is rounded before summing, so
the average of the rounded rows may differ slightly from the average printed above.</p>
<p>Questions not answered here can be sent to the organisers, who reply within two working
days. Please include the name shown on your member card, so that the reply reaches the right
person; messages without a name cannot be answered.</p>
</section>
</main>
{% include 'footer.html' %}
</body></html>
"""


def page_data():
    users = []
    for i in range(24):
        users.append({"name": "user%02d" % ((i * 7) % 24), "email": "u%d@example.org" % i,
                      "active": i % 3 != 0, "score": (i * 37 % 101) / 1.0 + 0.25,
                      "tags": ["Alpha", "Beta", "Gamma"][: 1 + i % 3], "group": "g%d" % (i % 4)})
    return {"site": {"title": "Example <Site>", "links": [
                {"url": "/a", "label": "Home"}, {"url": "/b", "label": "About"},
                {"url": "/c", "label": "Contact"}]},
            "page_title": "members overview", "year": 2026,
            "intro": "This page lists every member of the example site with their details "
                     "and a few derived figures, for the benchmark.",
            "users": users,
            "settings": {"theme_name": "dark", "page_size": 24, "show_inactive": True},
            "notice": "all figures are made up",
            "menu": [{"label": "Start", "children": [{"label": "News"}, {"label": "Events",
                      "children": [{"label": "2025"}, {"label": "2026"}]}]},
                     {"label": "Members", "children": [{"label": "List"}, {"label": "Groups"}]},
                     {"label": "Help"}]}


def prompt_data(n):
    return {"contexts": [{"key": "k%d" % i, "type": "text", "title": "Context item %d" % i,
                          "content": "Content of item %d, a line of plain text." % i}
                         for i in range(n)],
            "actor_role": "You are a careful engineer.",
            "guides": [{"title": "Guide", "content": "Follow the plan."}],
            "formats": [{"title": "Answer", "content": "## Answer\n```python\n...\n```"}]}


CASES = {
    "tiny": ("Hello {{ name }}!", {"name": "World"}, False),
    "prompt50": (MISSION_PROMPT, prompt_data(50), True),
    "prompt500": (MISSION_PROMPT, prompt_data(500), True),
    "page6k": (PAGE, page_data(), False),
}
FILES = {"macros.html": MACROS, "header.html": HEADER, "footer.html": FOOTER}


def write_inputs(folder):
    """The templates and their variables, as jinja_render_bench reads them."""
    for name, text in FILES.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    for name, (src, data, trim) in CASES.items():
        with open(os.path.join(folder, name + ".tmpl"), "w", encoding="utf-8") as f:
            f.write(src)
        with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
            json.dump({"trim_blocks": trim, "vars": data}, f)



def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    program = os.path.join(build, "bench", "jinja_render_bench")
    with tempfile.TemporaryDirectory() as tmp:
        write_inputs(tmp)
        env = dict(os.environ, ZQ_BENCH_JINJA_DIR=tmp)
        ours = gbench.best_times(program, env)
        print("%-8s %-10s %12s %12s %8s %14s" % ("op", "template", "python ns", "ours ns", "ratio",
                                               "ours ns/byte"))
        worst = {}
        for name, (src, data, trim) in CASES.items():
            penv = jinja2.Environment(loader=jinja2.FileSystemLoader(tmp), trim_blocks=trim)
            tmpl = penv.from_string(src)
            size = len(tmpl.render(**data).encode())
            for op in ("compile", "render"):
                if op == "compile":
                    py = gbench.python_ns(lambda: penv.from_string(src))
                else:
                    py = gbench.python_ns(lambda: tmpl.render(**data))
                mine = ours["%s/%s" % (op, name)]
                ratio = py / mine
                worst[op] = min(worst.get(op, ratio), ratio)
                per_byte = "%.2f" % (mine / size) if op == "render" else "-"
                print("%-8s %-10s %12.0f %12.0f %7.1fx %14s" % (op, name, py, mine, ratio, per_byte))
        for op, r in worst.items():
            print("lowest %s ratio: %.1fx (goal: 10x)" % (op, r))


if __name__ == "__main__":
    main()
