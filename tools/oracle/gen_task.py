#!/usr/bin/python3
"""Golden files for the task module: block renderings of small task prompt templates, the
"mappings" readings, derived titles and the keyword step, all computed with the real Jinja2,
json and str of Python.

Usage: /usr/bin/python3 tools/oracle/gen_task.py OUTROOT
Writes OUTROOT/zelq_quelmor/task/golden/tasks.json. The test writes the same fixture files into
a template root of its own and compares what the C++ tasks give with these results.
"""
import json
import os
import sys
import tempfile

import jinja2
from jinja2 import Environment, FileSystemLoader, TemplateNotFound

# The options the template component gives the "tasks" environment.
TASKS_ENV_OPTIONS = {}

# Fixture files, relative to the template root; the "tasks" folder is the task templates' home.
FILES = {
    # Blocks of every kind; a top-level set is not run when one block renders alone.
    "tasks/write_code.prompt": (
        '{% set lang = "C" %}'
        '{% block format %}```python\nprint("hi")\n```{% endblock %}\n'
        "{% block guide %}Write {{ lang }} code for {{ target }}.{% endblock %}\n"
        "{% block generator %} {% endblock %}\n"
        "{% block interpreter %}{% endblock %}\n"
        "{% block optimizer %}Make {{ lang }} faster.\n{% endblock %}\n"
    ),
    "tasks/review.prompt": (
        '{% block mappings %}{"yes": "approved", "no": "rejected"}{% endblock %}\n'
        "{% block format %}approved or rejected{% endblock %}\n"
        "{% block guide %}Say yes or no.{% endblock %}\n"
        "{% block generator %}Generate a verdict.{% endblock %}\n"
    ),
    "tasks/empty_map.prompt": (
        "{% block mappings %}{% endblock %}\n"
        '{% block format %}```json\n{"a": 1}\n```{% endblock %}\n'
    ),
    "tasks/newline_map.prompt": '{% block mappings %}{{ "\\n" }}{% endblock %}\n',
    "tasks/blank_map.prompt": "{% block mappings %}   {% endblock %}\n",
    "tasks/obj_map.prompt": (
        '{% block mappings %}{"b": 1, "a": [true, null, 2.50], "b": {"x": "\\u00e9"}, '
        '"big": 123456789012345678901234567890}{% endblock %}\n'
        "{% block format %}\n```python\n[1, 2]\n```\n{% endblock %}\n"
    ),
    "tasks/loop_map.prompt": (
        "{% block mappings %}{{ {'ok': 'fine', 'bad': none} | tojson }}{% endblock %}\n"
    ),
    "tasks/array_map.prompt": "{% block mappings %}[1, 2]{% endblock %}\n",
    "tasks/fix/error_locating.prompt": (
        "{% block format %}```python\n[\"code/a.py\"]\n```{% endblock %}\n"
        "{% block guide %}List the files to fix.{% endblock %}\n"
    ),
    "tasks/ws.prompt": (
        "{% block guide %}\n  indented\n{% endblock %}\n"
        "{% block format %}\n\n```\ncode\n```\n  {% endblock %}\n"
        "{%- block interpreter -%}\n\n  {%- endblock %}\n"
        "{% block optimizer %}  {{ '' }}\n{% endblock %}\n"
    ),
    "tasks/broken.prompt": "{% block guide %}{% if %}{% endblock %}\n",
    "tasks/include_guide.prompt": (
        '{% block guide %}Before {% include "nowhere.txt" %}{% endblock %}\n'
        "{% block format %}plain{% endblock %}\n"
    ),
    "tasks/include_format.prompt": '{% block format %}{% include "nowhere.txt" %}{% endblock %}\n',
    "tasks/include_ok.prompt": '{% block guide %}[{% include "part.txt" %}]{% endblock %}\n',
    "tasks/part.txt": "included {{ target }}",
    "tasks/undefined_call.prompt": "{% block guide %}{{ missing() }}{% endblock %}\n",
    # Top-level imports of a missing file are not run when a block renders alone: the template
    # exists, so its blocks read (a missing import is no "no template").
    "tasks/import_gone.prompt": (
        '{% import "gone.txt" as g %}{% block guide %}[{{ g }}]{% endblock %}'
        "{% block format %}plain{% endblock %}"
    ),
    "tasks/from_gone.prompt": (
        '{% from "gone.txt" import x %}{% block guide %}[{{ x() }}]{% endblock %}'
        "{% block format %}plain{% endblock %}"
    ),
    "tasks/include_ignore.prompt": (
        '{% block guide %}[{% include "gone.txt" ignore missing %}]{% endblock %}'
        '{% block format %}[{% include ["gone.txt", "part.txt"] %}]{% endblock %}'
    ),
    "tasks/base.txt": (
        "{% block format %}base format{% endblock %}{% block guide %}base guide{% endblock %}"
    ),
    "tasks/child.prompt": (
        '{% extends "base.txt" %}'
        "{% block guide %}child guide{% endblock %}"
        "{% block optimizer %}{{ super() }}{% endblock %}"
    ),
    # The parent is only needed for a whole render: a block alone reads without it.
    "tasks/orphan.prompt": '{% extends "gone.txt" %}{% block guide %}orphan{% endblock %}',
    "tasks/selfcall.prompt": (
        "{% block format %}F{{ target }}{% endblock %}"
        "{% block guide %}<{{ self.format() }}>{% endblock %}"
    ),
    # Read by a task named "None" (a text); a task whose name is null must never read it.
    "tasks/None.prompt": '{% block mappings %}{"none": 1}{% endblock %}{% block guide %}N{% endblock %}',
    # Outside the "tasks" folder: a task named "../outside" must read nothing of it.
    "outside.prompt": "{% block guide %}secret{% endblock %}{% block mappings %}{}{% endblock %}",
}

BLOCK_NAMES = ["mappings", "format", "guide", "generator", "interpreter", "optimizer"]

# Task names whose every block is rendered; "absent" has no file.
TASK_NAMES = [
    "write_code", "review", "empty_map", "newline_map", "blank_map", "obj_map", "loop_map",
    "array_map", "fix/error_locating", "fix//error_locating", "./review", "ws", "broken",
    "include_guide", "include_format", "include_ok", "undefined_call", "import_gone", "from_gone",
    "include_ignore", "child", "orphan", "selfcall",
    "absent", "None", "../outside", "fix/../review", "part.txt/../x", "/outside", "/review",
    "re\x00view", "fix\\error_locating",
]

# Block reads with the caller's variables; "params" absent means not passed.
PARAM_CASES = [
    {"name": "write_code", "block": "guide", "params": {"lang": "C++", "target": "main.cpp"}},
    {"name": "write_code", "block": "guide", "params": {"target": "x"}},
    {"name": "write_code", "block": "guide", "params": None},
    {"name": "write_code", "block": "guide", "params": {}},
    {"name": "write_code", "block": "optimizer", "params": {"lang": "Go"}},
    {"name": "include_ok", "block": "guide", "params": {"target": "T"}},
    {"name": "selfcall", "block": "guide", "params": {"target": "!"}},
    {"name": "write_code", "block": "nonesuch", "params": {"lang": "C++"}},
    # Variables that are no mapping fail where the context takes them, after the lookup.
    {"name": "write_code", "block": "guide", "params": [1]},
    {"name": "write_code", "block": "nonesuch", "params": "abc"},
    {"name": "absent", "block": "guide", "params": [1]},
    {"name": "write_code", "block": "guide", "params": []},
]

GUIDE_BLOCK = {"Task": None, "Generator": "generator", "Interpreter": "interpreter",
               "Optimizer": "optimizer"}

TITLE_CASES = [
    ("write_code", None, False), ("write_code", "main", True), ("write_code", "", True),
    ("write_code", None, True), ("fix/error_locating", None, False), ("API_call", None, False),
    ("a__b", None, False), ("_lead", None, False), ("trail_", None, False), ("", None, False),
    ("", "only", True), ("x", None, False), ("ǆungla_ßtraße", None, False),
    ("ÉCOLE_été", "Ünï", True), ("hello world_FOO", None, False), ("İstanbul_ΣΑΣ", None, False),
    ("a_b", " ", True), ("snake_case_name", "sub_name", True),
]

KEYWORD_CASES = [
    ({"yes": "approved", "no": "rejected"}, "Yes, I agree"),
    ({"yes": "approved", "no": "rejected"}, "Not now"),
    ({"yes": "approved", "no": "rejected"}, "yes\nmaybe"),
    ({"yes": "approved", "no": "rejected"}, "maybe"),
    ({"yes": "approved", "no": "rejected"}, "   "),
    ({"yes": "approved", "no": "rejected"}, ""),
    ({"yes": "approved", "no": "rejected"}, "YES\r\n"),
    ({"yes": "approved", "no": "rejected"}, "yes\rno"),
    ({"yes": "approved", "no": "rejected"}, "yes\u2028no"),
    ({"yes": "approved", "no": "rejected"}, "yes\x85"),
    ({"": "anything", "yes": "approved"}, "whatever it is"),
    ({"app": {"v": [1, None]}, "approve": 2}, "I approve"),
    ({"İ": "dotted", "i": "plain"}, "i̇x"),
    ({"STRASSE": 1}, "strasse"),
    ({"ß": "sharp"}, "SS"),
    ({"σ": "sigma"}, "ΟΔΟΣ"),
    ({"no": None, "yes": False}, "no way"),
    ({}, "yes"),
]


def read_block(env, name, block, params=None):
    variables = params if params else {}
    try:
        template = env.get_template(name + ".prompt")
    except TemplateNotFound:
        return ""
    context = template.new_context(variables)
    if block not in template.blocks:
        return ""
    return jinja2.utils.concat(template.blocks[block](context))


def outcome(fn):
    try:
        return {"result": fn()}
    except Exception as e:  # the kind is what the C++ side must match
        return {"error": type(e).__name__}


def guide_text(env, name, cls):
    own = GUIDE_BLOCK[cls]
    if own is not None:
        text = read_block(env, name, own)
        if text:
            return text
    return read_block(env, name, "guide")


def mapping_step(env, name):
    text = read_block(env, name, "mappings")
    if not text:
        return {"set": False}
    return {"set": True, "value": json.loads(text)}


def title_of(name, sub_name):
    title = " ".join(w.capitalize() for w in name.split("_"))
    if sub_name:
        title = title + ": " + sub_name
    return title


def extract_section(title, full_text):
    title = title.lower()
    for piece in full_text.split("##"):
        lines = piece.strip().split("\n")
        if title in lines[0].strip().lower():
            return "\n".join(lines[1:]).strip()
    return None


def keyword_result(mapping, section):
    stripped = section.strip()
    if stripped and len(stripped.splitlines()) == 1:
        for key, val in mapping.items():
            if key.lower() in section.lower():
                return val
    return section


def main():
    out_root = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in FILES.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        env = Environment(loader=FileSystemLoader(os.path.join(root, "tasks")),
                          **TASKS_ENV_OPTIONS)
        blocks = []
        for name in TASK_NAMES:
            for block in BLOCK_NAMES + ["nonesuch"]:
                case = {"name": name, "block": block}
                case.update(outcome(lambda: read_block(env, name, block)))
                blocks.append(case)
        for case in PARAM_CASES:
            case = dict(case)
            case.update(outcome(lambda: read_block(env, case["name"], case["block"],
                                                   case["params"])))
            blocks.append(case)
        guides = []
        for name in TASK_NAMES:
            for cls in GUIDE_BLOCK:
                case = {"name": name, "class": cls}
                case.update(outcome(lambda: guide_text(env, name, cls)))
                guides.append(case)
        mappings = []
        for name in TASK_NAMES:
            case = {"name": name}
            case.update(outcome(lambda: mapping_step(env, name)))
            mappings.append(case)
    titles = []
    for name, sub_name, given in TITLE_CASES:
        case = {"name": name}
        if given:
            case["sub_name"] = sub_name
        case["title"] = title_of(name, sub_name)
        titles.append(case)
    keyword = []
    for mapping, section in KEYWORD_CASES:
        answer = "Intro\n## Decision\n" + section + "\n## Other\nrest"
        got = extract_section("Decision", answer)
        keyword.append({"mapping": mapping, "answer": answer, "section": got,
                        "result": keyword_result(mapping, got)})
    doc = {
        "jinja2": jinja2.__version__,
        "env_options": TASKS_ENV_OPTIONS,
        "files": FILES,
        "blocks": blocks,
        "guides": guides,
        "mappings": mappings,
        "titles": titles,
        "keyword": keyword,
    }
    out = os.path.join(out_root, "zelq_quelmor", "task", "golden")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "tasks.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
