"""Golden files of the mission model: the default mission prompt rendered by Jinja2 with
trim_blocks, mission template exports written by Python's json module, and the prompt and step
contexts of one fixture mission (context.json).

context.json holds the fixture itself (template files, mission fields, tasks, knowledge nodes,
dialogs with their turns, the open review), so the C++ test builds exactly what the expectations
were computed from. The expectations follow the mission's rules for the round, the context items,
the task blocks and the step contexts, with every rendering done by Jinja2 and every dictionary
written by json, so their key order and content are Python's."""
import json
import os
import sys

import jinja2
from jinja2 import DictLoader, Environment, TemplateNotFound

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


# ---- The fixture mission of context.json --------------------------------------------------
# A mission whose design and code are finished, whose tests are being reworked after a review,
# with a helper task of the same round and a documentation task that waits for a key not given.

CONTEXT_FILES = {
    # Skill biographies render with the folder's default options (no trim_blocks).
    "skills/dev/python.bio": "You write small, tested Python.\n{% if true %}\nKeep it short.\n{% endif %}",
    "skills/dev/reviewer.bio": "You review for style: {{ 'PEP' ~ ' 8' }}.",
    "tasks/design_note.prompt": (
        "{% block format %}A short design note.{% endblock %}"
        "{% block guide %}Say what the code does.\n{% endblock %}"
    ),
    "tasks/write_code.prompt": (
        "{% block format %}```python\n# the module\n```\n{% endblock %}"
        "{% block guide %}Write the module.{% endblock %}"
        "{% block generator %}Generate {{ 'the' }} module — briefly.{% endblock %}"
    ),
    "tasks/write_tests.prompt": (
        "{% block format %}```python\n# the tests\n```{% endblock %}"
        "{% block guide %}Test every {{ 'branch' | upper }}.{% endblock %}"
    ),
    # No guide block: the guide is the empty text.
    "tasks/write_helpers.prompt": "{% block format %}```python\n# helpers\n```{% endblock %}",
    "tasks/style_check.prompt": (
        "{% block format %}Approve or reject.{% endblock %}"
        "{% block guide %}Check naming.{% endblock %}"
    ),
    # No template at all for write_docs: empty blocks.
    "reviews/style.json": (
        '{"tasks": [{"type": "task", "name": "style_check"},'
        ' {"type": "generator", "name": "write_code", "title": "Code Style"}],'
        ' "skill": "reviewer",'
        ' "pass_criteria": {"max_issues": {{ 3 - 3 }}, "rules": ["PEP 8", "naming"]}, "ignored": 1}'
    ),
}

CONTEXT_MISSION = {
    "target": "proj", "campaign": "camp", "name": "m1", "owner": "ada", "mission_type": "code",
    "domain": "dev", "skill": "python", "reviews": ["style"],
    "contexts": ["docs/brief", "code/tests/conftest.py"],
}

CONTEXT_TASKS = [
    {"task_type": "Task", "name": "design_note", "target": "docs/design",
     "required_contexts": ["docs/brief"], "status": "finished"},
    {"task_type": "Generator", "name": "write_code", "target": "code/app/main.py",
     "required_contexts": ["docs/design", "code/app/main.py"], "status": "finished"},
    {"task_type": "Task", "name": "write_tests", "target": "code/tests/test_main.py",
     "required_contexts": ["code/app/main.py", "docs/brief", "code/tests/conftest.py",
                           "code/tests/test_main.py"], "status": "reworking"},
    {"task_type": "Task", "name": "write_helpers", "title": "Écrire l'aide",
     "target": "code/tests/helpers.py",
     "required_contexts": ["code/app/main.py", "code/tests/helpers.py"], "status": "opened"},
    # Needs a key that has a node but is neither given nor produced: never ready.
    {"task_type": "Task", "name": "write_docs", "target": "docs/usage",
     "required_contexts": ["docs/usage_notes"], "status": "opened"},
]

# Nodes of the mission knowledge version (named by the mission), in creation order.
CONTEXT_NODES = [
    ("docs/brief", "Add two numbers.\n"),
    ("docs/design", "add(a, b) returns a + b — «simple»."),
    ("code/app/main.py", "def add(a, b):\n    return a + b\n"),
    ("code/tests/conftest.py", "import pytest"),
    ("code/tests/test_main.py", "def test_add():\n    assert add(1, 2) == 3"),
    ("docs/usage_notes", "Call add."),
]
# A node of the campaign version under a key the mission version also holds: never read.
CONTEXT_CAMPAIGN_NODES = [("docs/brief", "the campaign's brief")]

# Dialogs in creation order, each with its turns in creation order.
CONTEXT_DIALOGS = [
    {"dialog_id": "d1", "status": "aborted", "turns": [
        ("guidance", "ada", "From an aborted attempt."),
    ]},
    {"dialog_id": "d2", "status": "opened", "turns": [
        ("question", "ada", "The mission prompt."),
        ("guidance", "ada", "Use pytest fixtures."),
        ("guidance", "ada", "Name the tests after the behaviour."),
        ("guidance", "rev", "A reviewer's own words."),
        ("redress", "ada", "FAIL: test_add"),
    ]},
    {"dialog_id": "d3", "status": "opened", "turns": [
        ("guidance", "ada", "From a later open dialog."),
    ]},
]

# The open review of "style": one title no task bears, a repeated title whose first entry counts.
CONTEXT_REVIEW = {
    "review_type": "style", "status": "opened", "reviewer": "rev",
    "tasks": [
        {"title": "Design Note", "passed": True, "review_count": 1},
        {"title": "Write Code", "passed": False, "review_count": 2},
        {"title": "Ghost", "passed": False, "review_count": 0},
        {"title": "Write Tests", "passed": False, "review_count": 1},
        {"title": "Write Code", "passed": False, "review_count": 7},
    ],
}

# The capitalised type names the host registered: none, as declared.
TASK_TYPE_DICT = {}
GUIDE_BLOCK = {"Task": None, "Generator": "generator", "Interpreter": "interpreter",
               "Optimizer": "optimizer"}


def folder_env(files, kind):
    prefix = kind + "/"
    return Environment(loader=DictLoader(
        {k[len(prefix):]: v for k, v in files.items() if k.startswith(prefix)}))


class OracleTask:
    def __init__(self, env, entry):
        self.env = env
        self.cls = entry.get("task_type") or "Task"
        self.name = entry["name"]
        self.target = entry.get("target", self.name)
        if "title" in entry:
            self.title = entry["title"]
        else:
            self.title = " ".join(p.capitalize() for p in self.name.split("_"))
        self.status = entry.get("status")
        self.required_contexts = entry.get("required_contexts", [])

    def block(self, name):
        try:
            template = self.env.get_template(self.name + ".prompt")
        except TemplateNotFound:
            return ""
        if name not in template.blocks:
            return ""
        return jinja2.utils.concat(template.blocks[name](template.new_context({})))

    def format_text(self):
        return self.block("format")

    def guide_text(self):
        own = GUIDE_BLOCK[self.cls]
        if own is not None:
            text = self.block(own)
            if text:
                return text
        return self.block("guide")


def kind(target):
    if "code/tests/" in target:
        return "test_code"
    if "code/" in target:
        return "code"
    return "general"


def ready_tasks(mission, tasks):
    known = set(mission["contexts"]) | {t.target for t in tasks if t.status == "finished"}
    groups = {"general": [], "code": [], "test_code": []}
    for t in tasks:
        if t.status in ("skipped", "finished"):
            continue
        if all(k in known for k in t.required_contexts if k != t.target):
            groups[kind(t.target)].append(t)
    for name in ("general", "code", "test_code"):
        if groups[name]:
            return groups[name]
    return []


def context_items(mission, tasks, nodes):
    targets = [t.target for t in tasks]
    item_type = kind(targets[0])
    keys = []
    for t in tasks:
        for k in t.required_contexts:
            if k not in keys:
                keys.append(k)
    items = []
    for key in keys:
        if key not in nodes:
            assert key in targets, key
            continue
        segment = key.split("/")[-1]
        if key.startswith("code/"):
            tag = "python" if key.split(".")[-1] == "py" else ""
            items.append({"key": key, "type": item_type, "title": "Code: " + segment,
                          "content": "```" + tag + "\n" + nodes[key] + "\n```"})
        else:
            title = " ".join(p.capitalize() for p in segment.split("_"))
            items.append({"key": key, "type": item_type, "title": title, "content": nodes[key]})
    return items


def task_contents(tasks):
    return {"formats": [{"title": t.title, "content": t.format_text()} for t in tasks],
            "guides": [{"title": t.title, "content": t.guide_text()} for t in tasks]}


def newest_turn(mission, dialogs, turn_type):
    opened = [d for d in dialogs if d["status"] == "opened"]
    if not opened:
        return None
    bodies = [body for (kind_, author, body) in opened[0]["turns"]
              if kind_ == turn_type and author == mission["owner"]]
    return bodies[-1] if bodies else None


def context_golden():
    files = CONTEXT_FILES
    mission = CONTEXT_MISSION
    task_env = folder_env(files, "tasks")
    skill_env = folder_env(files, "skills")
    review_env = folder_env(files, "reviews")
    tasks = [OracleTask(task_env, e) for e in CONTEXT_TASKS]
    nodes = dict(CONTEXT_NODES)

    def biography(skill=None):
        name = mission["domain"] + "/" + (skill or mission["skill"]) + ".bio"
        return skill_env.get_template(name).render()

    round_tasks = ready_tasks(mission, tasks)
    assert [t.name for t in round_tasks] == ["write_tests", "write_helpers"]
    round_items = context_items(mission, round_tasks, nodes)

    role = biography()
    everything = task_contents(tasks)
    prompt = Environment(trim_blocks=True).from_string(MISSION_PROMPT).render(
        actor_role=role, contexts=round_items, formats=everything["formats"],
        guides=everything["guides"])

    contexts, codes, test_codes = [], [], []
    for item in round_items:
        if item["type"] == "test_code" and item["key"].startswith("code/tests/"):
            test_codes.append(item)
        elif item["type"] in ("code", "test_code") and item["key"].startswith("code/"):
            codes.append(item)
        else:
            contexts.append(item)
    working = {
        "actor_role": role,
        "tasks": [{"title": t.title} for t in tasks if t.status == "opened"],
        "contexts": contexts,
        "codes": codes,
        "test_codes": test_codes,
        "contents": task_contents(round_tasks),
    }

    config = json.loads(review_env.get_template(mission["reviews"][0] + ".json").render())
    review_tasks = []
    for entry in config["tasks"]:
        entry = dict(entry)
        cls = TASK_TYPE_DICT.get(entry.pop("type").capitalize(), "Task")
        entry["task_type"] = cls
        review_tasks.append(OracleTask(task_env, entry))
    open_titles = [rt["title"] for rt in CONTEXT_REVIEW["tasks"] if not rt["passed"]]
    under_review = [t for t in tasks if t.title in open_titles]
    results = []
    for t in under_review:
        count = next(rt["review_count"] for rt in CONTEXT_REVIEW["tasks"] if rt["title"] == t.title)
        results.append({"title": t.title, "content": nodes[t.target], "review_count": count})
    review = {
        "reviewer_role": biography(config["skill"]),
        "results": results,
        "contexts": context_items(mission, under_review, nodes),
        "review_tasks": task_contents(review_tasks),
        "pass_criteria": config["pass_criteria"],
    }

    reworking = {
        "actor_role": role,
        "message": newest_turn(mission, CONTEXT_DIALOGS, "guidance"),
        "tasks": [{"title": t.title, "content": nodes[t.target], "format": t.block("format")}
                  for t in tasks if t.status == "reworking"],
        "contexts": context_items(mission, tasks, nodes),
    }

    fixture = {
        "files": files,
        "mission": mission,
        "tasks": CONTEXT_TASKS,
        "nodes": [list(n) for n in CONTEXT_NODES],
        "campaign_nodes": [list(n) for n in CONTEXT_CAMPAIGN_NODES],
        "dialogs": [{"dialog_id": d["dialog_id"], "status": d["status"],
                     "turns": [{"turn_type": k, "author": a, "body": b} for (k, a, b) in d["turns"]]}
                    for d in CONTEXT_DIALOGS],
        "review": CONTEXT_REVIEW,
    }
    return {"fixture": fixture, "prompt": prompt, "working": working, "review": review,
            "reworking": reworking}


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
    with open(os.path.join(folder, "context.json"), "w", encoding="utf-8") as f:
        json.dump(context_golden(), f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
