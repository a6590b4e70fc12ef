"""Golden files of the mission model: the default mission prompt rendered by Jinja2 with
trim_blocks, and mission template exports written by Python's json module."""
import json
import os
import sys

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(ROOT, "zelq_quelmor", "mission", "mission_prompt.jinja"), encoding="utf-8",
          newline="") as f:
    MISSION_PROMPT = f.read()


def item(title, content, key=None):
    d = {"title": title, "content": content}
    if key is not None:
        d = {"key": key, "type": "text", "title": title, "content": content}
    return d


PROMPT_CASES = [
    ("two contexts, one guide, one format", {
        "contexts": [item("Design", "the design text", "design"), item("Code", "print(1)", "code/a.py")],
        "actor_role": "You are a careful engineer.",
        "guides": [item("Write Code", "write it")],
        "formats": [item("Write Code", "a python fence")],
    }),
    ("all lists empty", {"contexts": [], "actor_role": "Role text", "guides": [], "formats": []}),
    ("multi-line role", {
        "contexts": [item("A", "a", "a")],
        "actor_role": "line one\nline two\nline three",
        "guides": [],
        "formats": [item("F", "f")],
    }),
    ("content ending with a line break", {
        "contexts": [item("A", "ends here\n", "a"), item("B", "b", "b")],
        "actor_role": "r",
        "guides": [item("G", "g\n")],
        "formats": [item("F", "f\n")],
    }),
    ("duplicate titles and non-ASCII", {
        "contexts": [item("Same", "één", "x"), item("Same", "二", "y")],
        "actor_role": "rôle",
        "guides": [item("Same", "1"), item("Same", "2")],
        "formats": [],
    }),
]

EXPORT_CASES = [
    ("no tasks, unset skill", {"domain": "", "skill": None, "contexts": [], "prompt_type": "work"}, []),
    ("tasks of every class and non-ASCII", {
        "domain": "génie", "skill": "python", "contexts": ["spec", "code/a.py"],
        "prompt_type": "work"}, [
        {"type": "Task", "name": "write_spec", "title": "Write Spec", "required_contexts": []},
        {"type": "Generator", "name": "write_code", "title": "Écrire", "required_contexts": ["spec"]},
        {"type": "Interpreter", "name": "explain", "title": "Explain", "required_contexts": ["spec", "code/a.py"]},
        {"type": "Optimizer", "name": "speed_up", "title": None, "required_contexts": ["code/a.py"]},
    ]),
    ("template markup kept as it is", {
        "domain": "{{ d }}", "skill": "s", "contexts": ["{% raw %}"], "prompt_type": "review"}, []),
    ("escapes and nested JSON values", {
        "domain": "a \"quoted\" back\\slash\ttab\nline \x01 \x7f \u2028 \U0001F600",
        "skill": "s", "contexts": [1, 2.5, 1e16, -0.0, True, None, {"k": [], "e": {}, "n": [[]]}],
        "prompt_type": "work"}, [
        {"type": "Task", "name": "t", "title": "T", "required_contexts": [[], {}]},
    ]),
]


def main(out_root):
    folder = os.path.join(out_root, "zelq_quelmor", "mission", "golden")
    os.makedirs(folder, exist_ok=True)
    env = jinja2.Environment(trim_blocks=True)
    template = env.from_string(MISSION_PROMPT)
    prompts = {
        "template": MISSION_PROMPT,
        "cases": [{"name": n, "variables": v, "output": template.render(**v)} for n, v in PROMPT_CASES],
    }
    # The shapes the prompt is known for: 690 characters; 27 lines for the first case, 15 with
    # every list empty.
    assert len(MISSION_PROMPT) == 690
    assert prompts["cases"][0]["output"].count("\n") == 27
    assert prompts["cases"][1]["output"].count("\n") == 15
    exports = []
    for name, mission, tasks in EXPORT_CASES:
        export = dict(mission)
        export["tasks"] = [dict(t) for t in tasks]
        exports.append({"name": name, "mission": mission, "tasks": tasks,
                        "output": json.dumps(export, indent=2, ensure_ascii=False)})
    with open(os.path.join(folder, "prompt.json"), "w", encoding="utf-8") as f:
        json.dump(prompts, f, indent=1, ensure_ascii=False)
        f.write("\n")
    with open(os.path.join(folder, "export.json"), "w", encoding="utf-8") as f:
        json.dump(exports, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
