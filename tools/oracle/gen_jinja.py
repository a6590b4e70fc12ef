"""Renders the template-engine corpus with the real Jinja2 and writes the golden files.

Usage: /usr/bin/python3 tools/oracle/gen_jinja.py OUTROOT
Writes OUTROOT/jinja/golden/<group>.json, one file per group of cases. Each case holds the
template text, the variables as a Python literal (read back with the literal reader), the
environment options, the other templates the loader serves, what is rendered (the whole
template, or one block alone in a fresh context) and the result: the output text, or the
error's class name, its line and the first line of its message.
"""

import json
import os
import sys
import tempfile
import traceback

import jinja2

OPTION_NAMES = ("trim_blocks", "lstrip_blocks", "keep_trailing_newline")

# The default mission prompt (31 lines, 690 characters), as the mission library compiles it in.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(_ROOT, "zelq_quelmor", "mission", "mission_prompt.jinja"), encoding="utf-8",
          newline="") as _f:
    MISSION_PROMPT = _f.read()
assert len(MISSION_PROMPT) == 690 and MISSION_PROMPT.count("\n") == 31


def case(name, template, vars=None, files=None, block=None, **options):
    return {
        "name": name,
        "template": template,
        "vars": vars or {},
        "files": files or {},
        "block": block,
        "options": options,
    }


GROUPS = {}

GROUPS["syntax"] = [
    case("text_only", "plain text\nsecond line"),
    case("comment", "a{# a comment #}b{# multi\nline #}c"),
    case("comment_with_tags_inside", "a{# {{ x }} {% if %} #}b"),
    case("raw", "{% raw %}{{ x }}{% if %}{% endraw %}"),
    case("raw_strip", "a {%- raw -%} {{ x }} {%- endraw -%} b"),
    case("variable", "Hello {{ name }}!", {"name": "World"}),
    case("variable_spaces", "{{name}}{{   name   }}", {"name": "x"}),
    case("string_escapes", r"""{{ "a\nb\tc\\d\'e\"f" }}|{{ 'q\x41\u00e9\U0001F600' }}"""),
    case("string_octal_and_unknown", r"""{{ "\101\7\q\d" }}"""),
    case("string_named_escape", r"""{{ "\N{BULLET}\N{LATIN SMALL LETTER A}" }}"""),
    # \N{...} resolves as Python's own (Unicode 14.0) database does: aliases, any case for plain
    # names, exact spellings for the algorithmic ones, no named sequences.
    case("string_named_escape_aliases",
         r"""{{ "\N{NULL}|\N{LINE FEED}|\N{LF}|\N{BYTE ORDER MARK}|\N{BOM}|\N{FVS1}" }}"""),
    case("string_named_escape_any_case",
         r"""{{ "\N{latin small letter a}\N{Bullet}\N{CJK UNIFIED IDEOGRAPH-04E00}" }}"""),
    case("string_backslash_before_non_ascii", r"""{{ "\é\€\😀" }}"""),
    case("string_adjacent_concat", """{{ "a" 'b' "c" }}"""),
    case("string_with_newline", "{{ 'a\nb' }}"),
    case("integers", "{{ 42 }} {{ 1_000 }} {{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 0 }}"),
    case("floats", "{{ 1.5 }} {{ 1e3 }} {{ 2.5E-3 }} {{ 1_0.2_5 }} {{ 0.1 + 0.2 }}"),
    case("big_integer", "{{ 123456789012345678901234567890 * 10 }}"),
    case("constants", "{{ true }} {{ True }} {{ false }} {{ none }} {{ None }}"),
    case("print_statement", "{% print 1, 2 %}|{% print 'x' %}"),
    case("line_breaks_normalised", "a\r\nb\rc\n", keep_trailing_newline=True),
    case("trailing_newline_dropped", "a\n"),
    case("two_trailing_newlines", "a\n\n"),
    case("trailing_newline_kept", "a\n", keep_trailing_newline=True),
    case("only_newline", "\n"),
    case("unicode_text", "Grüße {{ x }} 日本", {"x": "ü"}),
    case("dict_braces_in_variable", "{{ {'a': {'b': 1}} }}"),
]

GROUPS["whitespace"] = [
    case("minus_both", "a  {{- 1 -}}  b"),
    case("minus_block", "a\n  {%- if true -%}\n  x\n  {%- endif -%}\n  b"),
    case("minus_comment", "a  {#- c -#}  b"),
    case("plus_keeps", "a\n  {%+ if true %}x{% endif %}", lstrip_blocks=True),
    case("trim_blocks", "{% if true %}\nx\n{% endif %}\ny", trim_blocks=True),
    case("trim_blocks_plus", "{% if true +%}\nx\n{% endif +%}\ny", trim_blocks=True),
    case("trim_blocks_comment", "a{# c #}\nb", trim_blocks=True),
    case("trim_blocks_not_variables", "{{ 1 }}\n{{ 2 }}", trim_blocks=True),
    case("lstrip_blocks", "  {% if true %}\n  x\n  {% endif %}\n", lstrip_blocks=True),
    case("lstrip_not_variables", "  {{ 1 }}\n", lstrip_blocks=True),
    case("lstrip_text_before_tag", "x {% if true %}y{% endif %}", lstrip_blocks=True),
    case("lstrip_comment", "   {# c #}x", lstrip_blocks=True),
    case("lstrip_and_trim", "<ul>\n  {% for i in [1, 2] %}\n    <li>{{ i }}</li>\n  {% endfor %}\n</ul>\n",
         trim_blocks=True, lstrip_blocks=True),
    case("neither", "<ul>\n  {% for i in [1, 2] %}\n    <li>{{ i }}</li>\n  {% endfor %}\n</ul>\n"),
    case("trim_only", "<ul>\n  {% for i in [1, 2] %}\n    <li>{{ i }}</li>\n  {% endfor %}\n</ul>\n",
         trim_blocks=True),
    case("lstrip_only", "<ul>\n  {% for i in [1, 2] %}\n    <li>{{ i }}</li>\n  {% endfor %}\n</ul>\n",
         lstrip_blocks=True),
    case("keep_trailing_with_trim", "{% if true %}\nx\n{% endif %}\n", trim_blocks=True,
         keep_trailing_newline=True),
    case("raw_lstrip", "  {% raw %}  x  {% endraw %}\n", lstrip_blocks=True),
    case("raw_trim", "{% raw %}\nx\n{% endraw %}\ny", trim_blocks=True),
    case("minus_strips_unicode_space", "a\u3000\u00a0 {{- 'b' }}"),
    case("tabs", "\t{% if true %}\tx{% endif %}", lstrip_blocks=True),
    case("crlf_with_trim", "{% if true %}\r\nx\r\n{% endif %}\r\n", trim_blocks=True),
]

GROUPS["expressions"] = [
    case("arithmetic", "{{ 1 + 2 }} {{ 7 - 10 }} {{ 3 * 4 }} {{ 7 / 2 }} {{ 8 / 2 }} {{ 7 // 2 }} "
         "{{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 2 ** 0.5 }}"),
    case("float_arithmetic", "{{ 7.0 // 2 }} {{ 7.5 % 2 }} {{ 1 / 3 }} {{ 1e16 * 10 }}"),
    case("precedence", "{{ 2 + 3 * 4 }} {{ (2 + 3) * 4 }} {{ -2 ** 2 }} {{ 2 ** 3 ** 2 }} "
         "{{ 10 - 2 - 3 }} {{ (1 + 2) ~ 3 }}"),
    case("concat_binds_tighter_than_plus", "{{ 1 + 2 ~ 3 }}"),
    case("unary", "{{ -x }} {{ +x }} {{ - - x }}", {"x": 5}),
    case("concat", "{{ 1 ~ 'a' ~ none ~ [1] }}|{{ undefined_var ~ 'x' }}"),
    case("concat_long_and_mixed", "{{ t ~ t ~ -7 ~ 2 ** 70 ~ 1.5 ~ true }}|{{ (t ~ t ~ t) | length }}"
         "|{{ 12345678901234567890 ~ t ~ 9 }}|{{ '' ~ '' }}|{{ 'é' ~ 'ü' ~ t }}",
         {"t": "0123456789abcdefghij0123456789"}),
    case("string_ops", "{{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ [1] * 2 }} {{ [1] + [2] }}"),
    case("percent_format", "{{ '%s-%d' % ('a', 3) }} {{ '%05.1f' % 3.14159 }} {{ '%(a)s' % {'a': 1} }}"),
    case("comparisons", "{{ 1 < 2 }} {{ 2 <= 1 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 3 > 2 > 1 }} "
         "{{ 1 < 3 < 2 }} {{ [1, 2] < [1, 3] }} {{ (1,) == (1,) }} {{ [1] == (1,) }}"),
    case("membership", "{{ 1 in [1, 2] }} {{ 'b' in 'abc' }} {{ 'k' in {'k': 1} }} {{ 3 not in [1] }} "
         "{{ not 3 in [1] }} {{ 'x' in undefined_var }}"),
    case("logic", "{{ true and false }} {{ 0 or 'x' }} {{ '' or [] }} {{ 1 and 2 }} {{ not 0 }} "
         "{{ not not 'a' }} {{ none or 0 }}"),
    case("logic_precedence", "{{ not true or true }} {{ true or false and false }} {{ not 1 == 2 }}"),
    case("conditional", "{{ 'y' if 1 else 'n' }} {{ 'y' if 0 else 'n' }} [{{ 'y' if 0 }}] "
         "{{ 1 if 0 else 2 if 0 else 3 }}"),
    case("conditional_undefined_else", "[{{ ('y' if false) ~ 'z' }}]"),
    case("tests_is", "{{ 1 is defined }} {{ x is defined }} {{ x is not defined }} {{ none is none }} "
         "{{ 4 is divisibleby 2 }} {{ 4 is divisibleby(3) }} {{ 'a' is string }} {{ 1 is number }}"),
    case("tests_in_expressions", "{{ 2 is even and 3 is odd }} {{ [] is iterable }} {{ x is undefined }}"),
    case("list_tuple_dict_literals", "{{ [1, 'a', none] }} {{ (1, 2) }} {{ (1,) }} {{ () }} "
         "{{ {'a': 1, 2: [3]} }} {{ [] }} {{ {} }} {{ [1, 2,] }} {{ {'a': 1,} }}"),
    case("nested_literal", "{{ [[1, [2, (3, {'k': (4,)})]]] }}"),
    case("slices", "{{ [1, 2, 3, 4, 5][1:3] }} {{ 'abcdef'[::2] }} {{ 'abcdef'[::-1] }} "
         "{{ [1, 2, 3][-2:] }} {{ [1, 2, 3][:-1] }} {{ (1, 2, 3)[1:] }} {{ 'abc'[5:] }}"),
    case("slice_with_step_expr", "{{ x[a:b:c] }}", {"x": list(range(10)), "a": 1, "b": 9, "c": 3}),
    case("subscripts", "{{ [1, 2, 3][0] }} {{ [1, 2, 3][-1] }} {{ 'abc'[1] }} {{ {'a': 5}['a'] }} "
         "{{ x.0 }} {{ x.1 }}", {"x": ["p", "q"]}),
    case("call_kwargs_and_star", "{% macro m(a, b=0, c=0) %}{{ a }}-{{ b }}-{{ c }}{% endmacro %}"
         "{{ m(1, c=3) }} {{ m(*[4, 5]) }} {{ m(**{'a': 6, 'b': 7}) }} {{ m(1, *[2], **{'c': 9}) }}"),
    case("method_calls", "{{ 'a,b'.split(',') }} {{ ' x '.strip() }} {{ 'ab'.upper() }} "
         "{{ {'a': 1}.items() | list }} {{ {'a': 1}.get('b', 2) }}"),
    case("range_global", "{{ range(3) | list }} {{ range(1, 10, 3) | list }}"),
    case("dict_global", "{{ dict(a=1, b='x') }}"),
    case("chained_postfix", "{{ x.a[0].b }}", {"x": {"a": [{"b": "deep"}]}}),
    case("filter_chain", "{{ 'abc' | upper | reverse }} {{ [3, 1, 2] | sort | join(',') }}"),
    case("filter_precedence", "{{ -1 | abs }} {{ 'a' ~ 'b' | upper }} {{ 1 - 2 | abs }}"),
    case("filter_binds_tighter_than_plus", "{{ 1 + 2 | string }}"),
    case("filter_then_call", "{{ x | attr('upper') () }}", {"x": "ab"}),
    case("int_true_division_exact", "{{ 10 / 5 }} {{ 10 // 5 }} {{ 2 ** 64 // 3 }}"),
    case("bool_arithmetic", "{{ true + true }} {{ true * 3 }} {{ false - 1 }}"),
    case("comparison_of_mixed_numbers", "{{ 1 == true }} {{ 0.5 < 1 }} {{ 2 ** 70 > 1e20 }}"),
]

GROUPS["lookup"] = [
    case("attribute_of_dict", "{{ d.a }} {{ d['a'] }}", {"d": {"a": 1}}),
    case("method_wins_over_key", "{{ d.items is defined }} {{ d['items'] }}",
         {"d": {"items": "key value"}}),
    case("missing_key_falls_back_to_method", "{{ d['keys'] is callable }}", {"d": {}}),
    case("missing_attribute_is_undefined", "[{{ d.nope }}] [{{ d['nope'] }}] [{{ l[9] }}]",
         {"d": {}, "l": []}),
    case("integer_key_on_dict", "{{ d[1] }} {{ d.1 }}", {"d": {1: "one"}}),
    case("attribute_on_list", "[{{ l.foo }}]", {"l": [1]}),
    case("index_on_int_is_undefined", "[{{ n[0] }}] [{{ n.real is defined }}]", {"n": 5}),
    case("tuple_key", "{{ d[(1, 2)] }} {{ d[1, 2] }}", {"d": {(1, 2): "pair"}}),
    case("unhashable_key_is_undefined", "[{{ d[[1]] }}]", {"d": {}}),
    case("text_index", "{{ s[0] }}{{ s[-1] }} [{{ s[10] }}]", {"s": "héllo"}),
]

GROUPS["control"] = [
    case("if_elif_else", "{% for x in [1, 2, 3] %}{% if x == 1 %}one{% elif x == 2 %}two"
         "{% else %}other{% endif %},{% endfor %}"),
    case("if_undefined_is_false", "{% if missing %}y{% else %}n{% endif %}"),
    case("tests_of_every_kind", "{% for v in [0, 1, -1, 0.0, 0.5, '', 'a', none, true, false, [], [0],"
         " {}, {'a': 0}, (), d.a, d.b, d.z, missing] %}{{ 'T' if v else 'F' }}{{ 'n' if not v }}"
         "{{ 'N' if not not v }}{% if v %}+{% elif not v %}-{% endif %}"
         "{% if d.a %}a{% endif %}{% if not d.z %}z{% endif %}|{% endfor %}"
         "{% for x in [0, 1, '', 'b', none] if x %}{{ x }}{% endfor %}",
         {"d": {"a": "x", "b": ""}}),
    case("tests_of_record_members", "{% for r in rs %}{% if r.items %}i{% endif %}{% if r.kids %}k"
         "{% endif %}{% if not r.kids %}n{% endif %}{% if r.keys %}y{% endif %}{% if r.x is defined %}"
         "d{% endif %};{% endfor %}",
         {"rs": [{"kids": [1]}, {"kids": []}, {}, {"items": 0, "keys": ""}]}),
    case("if_tuple_test", "{% if 1, 2 %}tuple{% endif %}"),
    case("for_basic", "{% for x in items %}{{ x }};{% endfor %}", {"items": ["a", "b"]}),
    case("for_else", "{% for x in [] %}{{ x }}{% else %}empty{% endfor %}"
         "{% for x in [1] %}{{ x }}{% else %}empty{% endfor %}"),
    case("for_else_undefined", "{% for x in missing %}{{ x }}{% else %}none{% endfor %}"),
    case("for_dict_and_items", "{% for k in d %}{{ k }}{% endfor %} "
         "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", {"d": {"a": 1, "b": 2}}),
    case("for_string", "{% for c in 'héy' %}[{{ c }}]{% endfor %}"),
    case("for_unpacking", "{% for a, (b, c) in [(1, (2, 3)), (4, (5, 6))] %}{{ a + b + c }} {% endfor %}"),
    case("for_filter", "{% for x in range(10) if x is odd %}{{ x }}{{ loop.index }}/{{ loop.length }} "
         "{% endfor %}"),
    case("for_filter_else", "{% for x in [1, 2] if x > 5 %}{{ x }}{% else %}none{% endfor %}"),
    case("loop_attributes", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}"
         "{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.depth }}"
         "{{ loop.depth0 }}|{% endfor %}"),
    case("loop_prev_next", "{% for x in [1, 2, 3] %}({{ loop.previtem }},{{ loop.nextitem }})"
         "{% endfor %}"),
    case("loop_prev_undefined_default", "{% for x in [1] %}{{ loop.previtem is defined }}"
         "{{ loop.nextitem is defined }}{% endfor %}"),
    case("loop_cycle", "{% for x in range(5) %}{{ loop.cycle('odd', 'even') }} {% endfor %}"),
    case("loop_changed", "{% for x in [1, 1, 2, 2, 1] %}{% if loop.changed(x) %}{{ x }}{% endif %}"
         "{% endfor %}"),
    case("loop_printed", "{% for x in [1, 2] %}{{ loop }}{% endfor %}"),
    case("loop_counters_printed", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}"
         "{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}"
         "{{ loop.depth }}{{ loop.depth0 }}[{{ loop.nothing }}]{{ loop.cycle }};{% endfor %}"),
    case("loop_counters_filtered", "{% for x in 'ab' %}{{ loop.index | string }}"
         "{{ loop.last | string | upper }}{{ loop.revindex | default(0) }}{{ loop.nothing | default('d') }}"
         "{{ x | upper }}{{ (loop.cycle | string)[:13] }}{% endfor %}"),
    case("loop_kept_past_its_end", "{% set ns = namespace(l=none) %}{% for x in [1, 2] %}"
         "{% set ns.l = loop %}{% endfor %}{% for y in [5, 6, 7] %}{{ loop.index }}{% endfor %}"
         "|{{ ns.l.index }} {{ ns.l.length }} {{ ns.l.last }} {{ ns.l.previtem }}"
         "{% for y in 'ab' %}{% set c = loop.cycle %}{% endfor %}{% for z in [1] %}{% endfor %}"),
    case("loop_over_names_from_everywhere", "{% for x in given %}{{ x }}{% endfor %}"
         "[{% for x in missing %}{{ x }}{% else %}none{% endfor %}]{% set local = 'ab' %}"
         "{% for x in local %}{{ x }}{% endfor %}{% macro m(seq) %}{% for y in seq %}{{ y }}"
         "{% endfor %}{% endmacro %}{{ m(given) }}{% macro w(seq) %}{{ caller() }}{{ m(seq) }}"
         "{% endmacro %}{% call w(local) %}c{% endcall %}",
         {"given": [1, 2]}),
    case("loop_unpacking_kinds", "{% for a, b in [[1, 2], (3, 4), 'xy', {'k': 0, 'l': 1}] %}{{ a }}{{ b }}"
         ";{% endfor %}{% for a, (b, c) in [(1, [2, 3]), (4, 'ef')] %}{{ a }}{{ b }}{{ c }};{% endfor %}"
         "{% for k, v in {'p': 1, 'q': 2} | dictsort %}{{ k }}={{ v }};{% endfor %}"
         "{% with %}{% set a, b = [5, 6] %}{{ a }}{{ b }}{% endwith %}"),
    case("loop_unpacking_wrong_length", "{% for a, b in [(1, 2), (3, 4, 5)] %}{{ a }}{% endfor %}"),
    case("loops_one_after_another", "{% for a in [1, 2, 3] %}{% for b in 'xy' %}{{ loop.index }}"
         "{{ loop.changed(a) }}{% endfor %}{{ loop.revindex }} {% endfor %}"
         "{% for c in range(120) %}{% if loop.last %}{{ loop.index }}{% endif %}{% endfor %}"),
    case("nested_loops_outer", "{% for a in [1, 2] %}{% set outer = loop %}{% for b in [1, 2] %}"
         "{{ outer.index }}{{ loop.index }} {% endfor %}{% endfor %}"),
    case("recursive_loop", "{% for item in tree recursive %}<{{ item.name }}{% if item.children %}"
         "[{{ loop(item.children) }}]{% endif %}:{{ loop.depth }}>{% endfor %}",
         {"tree": [{"name": "a", "children": [{"name": "b", "children": [{"name": "c"}]}]},
                   {"name": "d"}]}),
    case("recursive_loop_else", "{% for x in items recursive %}{{ x.n }}({{ loop(x.c) }}){% else %}-"
         "{% endfor %}", {"items": [{"n": 1, "c": [{"n": 2, "c": []}]}]}),
    case("loop_scoping", "{% set x = 1 %}{% for i in [1, 2] %}{% set x = i %}{{ x }}{% endfor %}{{ x }}"),
    case("loop_var_reset_per_iteration", "{% for i in range(3) %}{% if i == 0 %}{% set y = 5 %}"
         "{% endif %}{{ y }},{% endfor %}", {"y": 1}),
    case("loop_variable_after_loop", "{% for i in [1, 2] %}{% endfor %}[{{ i }}]"),
    case("loop_target_reassigned_in_body", "{% for x in [1, 2, 3] %}{{ x }}{% set x = x * 10 %}"
         "{{ x }},{% endfor %}"),
    case("loop_special_reassigned_in_body", "{% for x in [1, 2, 3] %}{{ loop.index }}{{ x }}"
         "{% if loop.first %}{% set loop = 'L' %}{% endif %}{{ loop }},{% endfor %}"),
    case("loop_record_members", "{% for r in rows %}{{ r.a }}{{ r.b }}{{ loop.index }};{% endfor %}",
         {"rows": [{"a": 1, "b": "x"}, {"b": "y", "a": 2}, {"a": 3}, {"c": 4}]}),
    case("set_basic", "{% set a = 1 %}{% set b, c = 2, 3 %}{{ a }}{{ b }}{{ c }}"),
    case("set_tuple_literal", "{% set t = 1, 2 %}{{ t }}"),
    case("set_in_if_leaks", "{% if true %}{% set a = 5 %}{% endif %}{{ a }}"),
    case("set_block", "{% set text %}Hello {{ 'world' }}{% endset %}[{{ text }}]"),
    case("set_block_filtered", "{% set text | upper | trim %}  hi  {% endset %}[{{ text }}]"),
    case("namespace", "{% set ns = namespace(count=0, found=false) %}{% for x in [1, 2, 3] %}"
         "{% set ns.count = ns.count + x %}{% if x == 2 %}{% set ns.found = true %}{% endif %}"
         "{% endfor %}{{ ns.count }} {{ ns.found }}"),
    case("namespace_printed", "{% set ns = namespace(a=1) %}{{ ns }}"),
    case("namespace_assigned_from_scopes", "{% set ns = namespace(a=1) %}{% set other = namespace() %}"
         "{% macro m(n) %}{% set ns.a = ns.a + n %}{% set other.b = n %}{% endmacro %}"
         "{% for i in range(3) %}{{ m(i) }}{% set ns.c = i %}{% set other.b = ns.c %}{% endfor %}"
         "{% set ns.a = ns.a * 10 %}{{ ns }} {{ other }}{% set ns.me = [ns.a] %}{{ ns.me }}"),
    case("namespace_assign_on_given_dict", "{{ given.x }}{% set given.x = 5 %}", {"given": {"x": 1}}),
    case("namespace_from_dict", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}"),
    case("namespace_block_set", "{% set ns = namespace() %}{% set ns.text %}x{{ 1 }}{% endset %}"
         "{{ ns.text }}"),
    case("with_statement", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]"),
    case("with_outer_values", "{% set a = 5 %}{% with a = 1, b = a %}{{ a }}{{ b }}{% endwith %}"),
    case("with_set_inside", "{% with %}{% set x = 1 %}{{ x }}{% endwith %}[{{ x }}]"),
    case("filter_block", "{% filter upper %}hello {{ name }}{% endfilter %}", {"name": "bob"}),
    case("filter_block_chain", "{% filter upper | replace('L', '_') %}hello{% endfilter %}"),
    case("cycler_global", "{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}"
         "{{ c.current }}"),
    case("joiner_global", "{% set j = joiner(', ') %}{% for x in [1, 2, 3] %}{{ j() }}{{ x }}{% endfor %}"),
    case("autoescape_block_scope", "{% autoescape false %}{{ '<b>' }}{% endautoescape %}"),
    # A loop whose test or body changes the list it walks: the walk sees the list as it is now,
    # and previtem is the item of the pass before even when the list no longer holds it.
    case("loop_test_appends_to_its_list",
         "{% for x in l if (l|length < 40 and l.append(x)) is none %}{{ x }},{% endfor %}",
         {"l": ["item %02d of a long list" % i for i in range(20)]}),
    case("loop_test_clears_its_list", "{% for x in l if l.clear() is none %}{{ x }},{% endfor %}",
         {"l": ["item %02d of a long list" % i for i in range(20)]}),
    case("loop_previtem_after_clear", "{% for x in l %}{% if loop.index == 2 %}{{ l.clear() }}"
         "{% endif %}{{ loop.previtem }};{% endfor %}",
         {"l": [c * 30 for c in "abcd"]}),
    case("loop_previtem_after_pop_front", "{% for x in l %}{{ loop.previtem }}={{ l.pop(0) }};"
         "{% endfor %}", {"l": [c * 30 for c in "abcd"]}),
]

# Which scope a name belongs to: a name a scope assigns anywhere is that scope's own from the
# scope's start (undefined until assigned), unless the scope reads it first or assigns it only
# in some branches of an if.
GROUPS["scoping"] = [
    case("assigned_later_at_top_is_undefined_in_loop",
         "{% for i in [1] %}[{{ x }}]{% endfor %}{% set x = 5 %}{{ x }}", {"x": 1}),
    case("read_first_at_top_keeps_context_value",
         "{{ x }}{% for i in [1] %}[{{ x }}]{% endfor %}{% set x = 5 %}{{ x }}", {"x": 1}),
    case("assigned_in_one_branch_reads_context",
         "{% if false %}{% set x = 2 %}{% endif %}{% for i in [1] %}[{{ x }}]{% endfor %}", {"x": 1}),
    case("assigned_in_every_branch_is_local",
         "{% for i in [1] %}[{{ x }}]{% endfor %}{% if c %}{% set x = 2 %}{% else %}"
         "{% set x = 3 %}{% endif %}", {"x": 1, "c": True}),
    case("macro_sees_top_level_assigned_later_as_undefined",
         "{% macro m() %}[{{ x }}]{% endmacro %}{{ m() }}{% set x = 2 %}{{ m() }}", {"x": 1}),
    case("loop_body_assigns_before_reading",
         "{% for i in [1, 2] %}{% set y = i * 10 %}{{ y }},{% endfor %}[{{ y }}]", {"y": 7}),
    case("loop_body_reads_then_assigns",
         "{% for i in [1, 2] %}{{ y }}{% set y = i %},{% endfor %}", {"y": 7}),
    case("nested_scope_sees_whole_parent",
         "{% macro m() %}{% filter upper %}{% set t %}{{ x }}{% endset %}{% set x = 'in' %}"
         "{{ t }}{% endfilter %}{{ x }}{% endmacro %}{{ m() }}", {"x": "ctx"}),
    case("block_set_at_top_hides_context",
         "{% for i in [1] %}[{{ y ~ 'a' }}]{% endfor %}{% set y %}v{% endset %}", {"y": "ctx"}),
    case("with_target_is_local", "{% with x = 2 %}{{ x }}{% endwith %}{{ x }}", {"x": 1}),
    case("autoescape_block_is_a_scope",
         "{% autoescape false %}{% set z = 1 %}{{ z }}{% endautoescape %}[{{ z }}]"),
    case("block_assigns_hide_context_inside_block",
         "{% block b %}{{ v }}{% set v = 2 %}{{ v }}{% endblock %}", {"v": 1}),
    case("include_does_not_see_unassigned_locals",
         "{% for i in [1] %}{% include 'show.html' %}{% set s = 2 %}{% endfor %}", {"s": 1},
         {"show.html": "[{{ s }}]"}),
    case("string_format_of_undefined", "[{{ '%s' % nothing }}]"),
]

GROUPS["macros"] = [
    case("macro_basic", "{% macro hello(name) %}Hello {{ name }}!{% endmacro %}{{ hello('you') }}"),
    case("macro_defaults", "{% macro m(a, b='B', c=a ~ '!') %}{{ a }}{{ b }}{{ c }}{% endmacro %}"
         "{{ m('x') }} {{ m('x', 'y') }} {{ m('x', c='z') }}"),
    case("macro_missing_argument", "{% macro m(a, b) %}[{{ a }}][{{ b }}]{% endmacro %}{{ m(1) }}"),
    case("macro_varargs_kwargs", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}"
         "{{ m(1, 2, 3, x=4) }}"),
    case("macro_attributes", "{% macro m(a, b) %}{{ kwargs }}{% endmacro %}{{ m.name }} "
         "{{ m.arguments }} {{ m.catch_kwargs }} {{ m.catch_varargs }} {{ m.caller }}"),
    case("macro_printed", "{% macro m() %}{% endmacro %}{{ m }}"),
    case("macro_returns_text", "{% macro m() %}ab{% endmacro %}{{ m() | upper }} {{ m() ~ 'c' }}"),
    case("macro_scope_sees_globals_late", "{% macro m() %}{{ x }}{% endmacro %}{% set x = 2 %}{{ m() }}"),
    case("macro_recursion", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1) | int }}"
         "{% endif %}{% endmacro %}{{ fact(5) }}"),
    case("macro_set_is_local", "{% macro m() %}{% set x = 9 %}{{ x }}{% endmacro %}{{ m() }}[{{ x }}]"),
    case("call_block", "{% macro wrap() %}<{{ caller() }}>{% endmacro %}{% call wrap() %}inner"
         "{% endcall %}"),
    case("call_block_args", "{% macro list(items) %}{% for i in items %}{{ caller(i, loop.index) }}"
         "{% endfor %}{% endmacro %}{% call(item, n) list(['a', 'b']) %}{{ n }}={{ item }};{% endcall %}"),
    case("call_block_sees_outer", "{% macro w() %}{{ caller() }}{% endmacro %}{% set v = 'outer' %}"
         "{% call w() %}{{ v }}{% endcall %}"),
    case("caller_undefined", "{% macro m() %}[{{ caller is defined }}]{% endmacro %}{{ m() }}"),
    case("macro_explicit_caller_param", "{% macro m(caller=none) %}{{ caller() if caller else 'no' }}"
         "{% endmacro %}{{ m() }}{% call m() %}yes{% endcall %}"),
    case("macro_in_loop_closure", "{% for x in [1, 2] %}{% macro show() %}{{ x }}{% endmacro %}"
         "{{ show() }}{% endfor %}"),
    case("macro_kwargs_order", "{% macro m() %}{{ kwargs }}{% endmacro %}{{ m(b=1, a=2) }}"),
    case("macro_keywords_any_order", "{% macro m(a, b, c=3, d=4) %}{{ a }}{{ b }}{{ c }}{{ d }}"
         "{% endmacro %}{{ m(1, d=5, b=2) }} {{ m(b=2, a=1) }} {{ m(1, 2, 6) }}"),
    case("macro_parameters_assigned_in_body", "{% macro m(a, b=a ~ 'b', c=none) %}{% set a = a ~ 1 %}"
         "{% set c = b ~ c %}{{ a }}-{{ b }}-{{ c }}{% endmacro %}{{ m('x') }} {{ m('x', 'y', 'z') }}"
         " {{ m(c='k', a='q') }}|{% macro n(p, q) %}{{ p }}[{{ q }}]{% set q = 2 %}{{ q }}"
         "{% endmacro %}{{ n(1) }}"),
    case("macro_keyword_for_positional_given", "{% macro m(a, b=2) %}{% endmacro %}{{ m(1, a=2) }}"),
    case("macro_caller_as_keyword", "{% macro c() %}C{% endmacro %}{% macro m(a) %}{{ a }}"
         "{{ caller() }}{% endmacro %}{{ m(1, caller=c) }}|{{ m(caller=c, a=2) }}"),
    case("macro_caller_keyword_none", "{% macro m() %}[{{ caller is defined }}]{% endmacro %}"
         "{{ m(caller=none) }}"),
    case("call_block_keywords", "{% macro m(a, b='B') %}{{ a }}{{ b }}{{ caller() }}{% endmacro %}"
         "{% call m(b='x', a=1) %}in{% endcall %}{% call m(1) %}2{% endcall %}"),
    case("call_blocks_in_a_loop", "{% macro m() %}{{ caller() }}{% endmacro %}{% for i in [1, 2] %}"
         "{% call m() %}[{{ i }}]{% endcall %}{% call m() %}({{ i }}){% endcall %}{% endfor %}"
         "{% macro w() %}<{{ caller() }}>{% endmacro %}{% for i in [1, 2] %}{% call w() %}"
         "{% call w() %}{{ i }}{% endcall %}{% endcall %}{% endfor %}"),
    case("call_block_caller_kept", "{% set ns = namespace(k=none) %}{% macro m() %}"
         "{% if ns.k is none %}{% set ns.k = caller %}{% endif %}{{ caller() }}{% endmacro %}"
         "{% for i in [1, 2, 3] %}{% call m() %}{{ i }}{% endcall %}{{ ns.k() }};{% endfor %}"),
    case("macro_caller_keyword_unused", "{% macro m(a) %}{{ a }}{% endmacro %}"
         "{% macro c() %}{% endmacro %}{{ m(1, caller=c) }}"),
]

INC_FILES = {
    "header.html": "<h1>{{ title }}</h1>",
    "loopvar.html": "[{{ item }}:{{ loop.index }}]",
    "macros.html": "{% macro greet(n) %}Hi {{ n }}{% endmacro %}{% macro _hidden() %}h{% endmacro %}"
                   "{% set exported = 'yes' %}{% set _private = 'no' %}body:{{ greet('m') }}",
    "ctx_macros.html": "{% macro show() %}{{ title }}{% endmacro %}",
    "base.html": "<html>{% block head %}<head>{% block title %}Base{% endblock %}</head>{% endblock %}"
                 "<body>{% block body %}base body{% endblock %}</body>{% block foot %}{% endblock %}"
                 "</html>",
    "child.html": "{% extends 'base.html' %}{% block title %}Child - {{ super() }}{% endblock %}"
                  "{% block body %}child body{% endblock %}",
    "grandchild.html": "{% extends 'child.html' %}{% block title %}GC/{{ super() }}{% endblock %}",
    "scoped.html": "{% for i in [1, 2] %}{% block item scoped %}{{ i }}{% endblock %}{% endfor %}",
    "unscoped.html": "{% for i in [1, 2] %}{% block item %}[{{ i }}]{% endblock %}{% endfor %}",
    "required.html": "{% block content required %}{% endblock %}",
    "self.html": "{% block a %}A{% endblock %}|{{ self.a() }}|{% block b %}B{{ self.a() }}{% endblock %}",
    "nested.html": "{% include 'header.html' %}+{% include 'nope.html' ignore missing %}",
}

GROUPS["templates"] = [
    case("include", "{% include 'header.html' %}", {"title": "T"}, INC_FILES),
    case("include_without_context", "[{% include 'header.html' without context %}]", {"title": "T"},
         INC_FILES),
    case("include_sees_locals", "{% for item in ['x', 'y'] %}{{ loop.index0 }}{% include 'loopvar.html' %}"
         "{% endfor %}",
         None, INC_FILES),
    case("include_loop_only_when_used", "{% for item in ['x'] %}{% include 'loopvar.html' %}{% endfor %}",
         None, INC_FILES),
    case("include_set_local", "{% set title = 'local' %}{% include 'header.html' %}", None, INC_FILES),
    case("include_ignore_missing", "a{% include 'nope.html' ignore missing %}b", None, INC_FILES),
    case("include_list", "{% include ['nope.html', 'header.html'] %}", {"title": "L"}, INC_FILES),
    case("include_variable_name", "{% include name %}", {"name": "header.html", "title": "V"},
         INC_FILES),
    case("include_nested", "{% include 'nested.html' %}", {"title": "N"}, INC_FILES),
    case("import_module", "{% import 'macros.html' as m %}{{ m.greet('x') }} {{ m.exported }} "
         "[{{ m._hidden is defined }}] [{{ m._private is defined }}] {{ m }}", None, INC_FILES),
    case("import_module_members_in_a_loop", "{% import 'macros.html' as m %}{% for n in 'ab' %}"
         "[{{ m.nothing }}]{{ m.greet(n) }}{{ m.exported | upper }}{{ m.greet(n ~ loop.index) }}"
         "{% endfor %}", None, INC_FILES),
    case("from_import", "{% from 'macros.html' import greet, exported as e %}{{ greet('y') }}{{ e }}",
         None, INC_FILES),
    case("from_import_missing_name", "{% from 'macros.html' import nothing %}[{{ nothing is defined }}]",
         None, INC_FILES),
    case("import_without_context_default", "{% import 'ctx_macros.html' as m %}[{{ m.show() }}]",
         {"title": "T"}, INC_FILES),
    case("import_with_context", "{% import 'ctx_macros.html' as m with context %}[{{ m.show() }}]",
         {"title": "T"}, INC_FILES),
    case("from_import_with_context", "{% set title = 'S' %}{% from 'ctx_macros.html' import show "
         "with context %}[{{ show() }}]", None, INC_FILES),
    case("extends", "{% extends 'base.html' %}{% block body %}mine{% endblock %}", None, INC_FILES),
    case("extends_super", "{% extends 'child.html' %}", None, INC_FILES),
    case("extends_three_levels", "{% extends 'grandchild.html' %}{% block body %}{{ super() }}+"
         "{% endblock %}", None, INC_FILES),
    case("extends_output_outside_blocks", "before{% extends 'base.html' %}after{{ x.y.z }}"
         "{% block foot %}F{% endblock %}", None, INC_FILES),
    case("extends_set_visible_in_blocks", "{% extends 'base.html' %}{% set v = 'V' %}"
         "{% block body %}{{ v }}{% endblock %}", None, INC_FILES),
    case("extends_variable", "{% extends parent %}{% block body %}b{% endblock %}",
         {"parent": "base.html"}, INC_FILES),
    case("block_scoped", "{% include 'scoped.html' %}", None, INC_FILES),
    case("block_unscoped", "{% include 'unscoped.html' %}", None, INC_FILES),
    case("block_scoped_sees_loop", "{% for i in 'ab' %}{% block b scoped %}{{ loop.index }}{{ i }}"
         "{% endblock %}{% endfor %}"),
    case("block_override_of_scoped_sees_loop", "{% extends 'scoped.html' %}{% block item %}"
         "{{ loop.cycle('x', 'y') }}{% endblock %}", None, INC_FILES),
    case("block_scoped_override", "{% extends 'scoped.html' %}{% block item %}<{{ i }}>{% endblock %}",
         None, INC_FILES),
    case("required_block_overridden", "{% extends 'required.html' %}{% block content %}C{% endblock %}",
         None, INC_FILES),
    case("self_block_call", "{% include 'self.html' %}", None, INC_FILES),
    case("block_in_plain_template", "a{% block x %}X{% endblock %}b{{ self.x() }}"),
    case("nested_blocks_override", "{% extends 'base.html' %}{% block head %}[{{ super() }}]"
         "{% endblock %}{% block title %}T{% endblock %}", None, INC_FILES),
    case("block_name_after_endblock", "{% block a %}x{% endblock a %}"),
]

BLOCK_FILES = dict(INC_FILES)
BLOCK_FILES["task.prompt"] = ("{% set top = 'TOP' %}{% macro mk() %}M{% endmacro %}"
                              "{% block mappings %}{\"yes\": \"y\"}{% endblock %}\n"
                              "{% block format %}\n## Answer\n```python\nx = {{ x }}\n```\n{% endblock %}\n"
                              "{% block guide %}[{{ top }}][{{ mk is defined }}]{{ self.mappings() }}"
                              "{% endblock %}")

GROUPS["blocks_alone"] = [
    case("block_alone_vars", "{% block format %}x={{ x }}{% endblock %}", {"x": 1}, block="format"),
    case("block_alone_whitespace_kept", "{% block b %}\n  text  \n{% endblock %}", block="b"),
    case("block_alone_top_level_not_run", BLOCK_FILES["task.prompt"], {"x": 5}, block="guide"),
    case("block_alone_format", BLOCK_FILES["task.prompt"], {"x": 5}, block="format"),
    case("block_alone_mappings", BLOCK_FILES["task.prompt"], None, block="mappings"),
    case("block_alone_trim_blocks", BLOCK_FILES["task.prompt"], {"x": 5}, block="format",
         trim_blocks=True),
    case("block_alone_child_own_block", "{% extends 'base.html' %}{% block body %}B{% endblock %}",
         None, INC_FILES, block="body"),
    case("block_alone_child_super_fails", "{% extends 'base.html' %}{% block body %}{{ super() }}"
         "{% endblock %}", None, INC_FILES, block="body"),
    case("block_alone_super_in_plain", "{% block b %}{{ super() }}{% endblock %}", block="b"),
    case("block_alone_self_other", "{% block a %}A{{ v }}{% endblock %}{% block b %}[{{ self.a() }}]"
         "{% endblock %}", {"v": 1}, block="b"),
    case("block_alone_nested_block", "{% block outer %}<{% block inner %}i{% endblock %}>{% endblock %}",
         block="outer"),
    case("block_alone_include_inside", "{% block b %}{% include 'header.html' %}{% endblock %}",
         {"title": "H"}, INC_FILES, block="b"),
    case("block_alone_import_outside_not_run", "{% import 'macros.html' as m %}{% block b %}"
         "[{{ m is defined }}]{% endblock %}", None, INC_FILES, block="b"),
]


GROUPS["printing"] = [
    case("none_bool", "{{ a }} {{ b }} {{ c }}", {"a": None, "b": True, "c": False}),
    case("integers", "{{ a }} {{ b }} {{ c }}", {"a": 0, "b": -12, "c": 2 ** 100}),
    case("floats", "{{ a }} {{ b }} {{ c }} {{ d }} {{ e }} {{ f }} {{ g }}",
         {"a": 1.0, "b": 0.1, "c": 1e16, "d": 1.5e-5, "e": -0.0, "f": 123456789.125, "g": 1e100}),
    case("float_specials", "{{ 1e400 }} {{ -1e400 }} {{ 1e400 - 1e400 }} {{ [1e400] }}"),
    case("texts", "{{ a }}|{{ b }}|{{ c }}", {"a": "", "b": "it's \"q\"\n", "c": "ünï"}),
    case("bytes", "{{ a }} {{ b }}", {"a": b"ab\x00\xff", "b": b"it's"}),
    case("lists_tuples", "{{ a }} {{ b }} {{ c }} {{ d }}",
         {"a": [1, "two", None, 3.0], "b": (1,), "c": (), "d": [("a", 'b"c'), ["it's"]]}),
    case("dicts", "{{ a }} {{ b }}", {"a": {"k": "v", 1: [2], (1, 2): None}, "b": {}}),
    case("sets", "{{ a }} {{ b }}", {"a": {3}, "b": set()}),
    case("nested_quotes", "{{ a }}", {"a": ["'", '"', "'\"", "\\", "\t\x00\u200b"]}),
    case("undefined_prints_empty", "[{{ nothing }}][{{ nothing is defined }}][{{ nothing | string }}]"),
    case("computed_values", "{{ 1 / 4 }} {{ 10 / 3 }} {{ 2 ** 0.5 }} {{ 1e300 * 1e10 }} {{ 3 * 0.1 }}"),
]

GROUPS["mission_prompt"] = [
    case("two_contexts_one_guide_one_format", MISSION_PROMPT, {
        "contexts": [{"key": "k1", "type": "text", "title": "First", "content": "one"},
                     {"key": "k2", "type": "text", "title": "Second", "content": "two"}],
        "actor_role": "You are a careful engineer.",
        "guides": [{"title": "Guide", "content": "Do it well."}],
        "formats": [{"title": "Format", "content": "## Answer"}]}, trim_blocks=True),
    case("all_lists_empty", MISSION_PROMPT, {"contexts": [], "actor_role": "R", "guides": [],
                                             "formats": []}, trim_blocks=True),
    case("content_ending_in_newline", MISSION_PROMPT, {
        "contexts": [{"title": "T", "content": "line\n"}], "actor_role": "R",
        "guides": [], "formats": [{"title": "F", "content": "x\n"}]}, trim_blocks=True),
    case("multiline_role", MISSION_PROMPT, {"contexts": [], "actor_role": "a\nb\nc", "guides": [],
                                            "formats": []}, trim_blocks=True),
    case("same_titles_kept", MISSION_PROMPT, {
        "contexts": [{"title": "T", "content": "1"}, {"title": "T", "content": "2"}],
        "actor_role": "R", "guides": [{"title": "G", "content": "g"}, {"title": "G", "content": "h"}],
        "formats": []}, trim_blocks=True),
    case("without_trim_blocks", MISSION_PROMPT, {
        "contexts": [{"title": "T", "content": "c"}], "actor_role": "R", "guides": [],
        "formats": []}),
    case("missing_variables", MISSION_PROMPT, {}, trim_blocks=True),
]

GROUPS["errors"] = [
    case("syntax_unclosed_variable", "a {{ x"),
    case("syntax_unclosed_block", "{% if x %}a"),
    case("syntax_unknown_tag", "{% foo %}"),
    case("syntax_wrong_end_tag", "{% for x in y %}{% endif %}"),
    case("syntax_unexpected_char", "{{ a ! b }}"),
    case("syntax_unbalanced_brace", "{{ a ) }}"),
    case("syntax_expected_expression", "{{ }}"),
    case("syntax_error_line", "line1\nline2\n{{ 1 + }}"),
    case("syntax_missing_comment_end", "a {# b"),
    case("syntax_missing_raw_end", "{% raw %} x"),
    case("syntax_bad_assign", "{% set 1 = 2 %}"),
    case("syntax_bad_escape", r"{{ '\x4' }}"),
    case("syntax_name_newer_than_unicode_14", r"{{ '\N{KAWI LETTER A}' }}"),
    case("syntax_name_ideograph_lower_hex", r"{{ '\N{CJK UNIFIED IDEOGRAPH-4e00}' }}"),
    case("syntax_name_ideograph_newer", r"{{ '\N{CJK UNIFIED IDEOGRAPH-31350}' }}"),
    case("syntax_name_hangul_lower", r"{{ '\N{HANGUL SYLLABLE ga}' }}"),
    case("syntax_name_tangut", r"{{ '\N{TANGUT IDEOGRAPH-17000}' }}"),
    case("syntax_name_sequence", r"{{ '\N{LATIN CAPITAL LETTER A WITH MACRON AND GRAVE}' }}"),
    case("syntax_chained_is", "{{ 1 is number is number }}"),
    case("syntax_default_before_plain", "{% macro m(a=1, b) %}{% endmacro %}"),
    case("syntax_block_hyphen", "{% block a-b %}{% endblock %}"),
    case("syntax_block_twice", "{% block a %}{% endblock %}{% block a %}{% endblock %}"),
    case("variable_name_not_text", "{{ a }}", {1: 2, "a": 3}),
    case("block_variable_name_not_text", "{% block b %}{{ a }}{% endblock %}", {1: 2}, block="b"),
    case("syntax_unknown_filter", "{{ x | nofilter }}"),
    case("syntax_unknown_test", "{{ x is notatest }}"),
    case("syntax_required_with_content", "{% block a required %}x{% endblock %}"),
    case("syntax_loop_assign", "{% for loop in [1] %}{% endfor %}"),
    case("syntax_extends_in_loop", "{% for x in [1] %}{% extends 'base.html' %}{% endfor %}",
         None, INC_FILES),
    case("syntax_import_underscore", "{% from 'macros.html' import _hidden %}", None, INC_FILES),
    case("syntax_else_without_if", "{% else %}"),
    case("syntax_nesting_mistake", "{% if a %}{% for x in y %}{% endif %}"),
    case("syntax_invalid_call", "{{ f(a=1, 2) }}"),
    case("unknown_filter_in_if_deferred", "{% if false %}{{ x | nofilter }}{% endif %}ok"),
    case("unknown_filter_in_if_runs", "{% if true %}\n{{ x | nofilter }}{% endif %}"),
    case("undefined_attribute", "{{ x.y }}"),
    case("undefined_attribute_of_dict", "\n{{ d.a.b }}", {"d": {}}),
    case("undefined_item_non_text", "{{ l[3].x }}", {"l": [1]}),
    case("undefined_arithmetic", "{{ x + 1 }}"),
    case("undefined_comparison", "{{ x < 1 }}"),
    case("undefined_call", "{{ x() }}"),
    case("undefined_macro_param_used", "{% macro m(a) %}{{ a.b }}{% endmacro %}{{ m() }}"),
    case("cond_expr_without_else_used", "{{ ('a' if false).x }}"),
    case("zero_division", "a\n{{ 1 / 0 }}"),
    case("modulo_zero", "{{ 5 % 0 }}"),
    case("type_error_add", "{{ 1 + 'a' }}"),
    case("type_error_compare", "{{ 1 < 'a' }}"),
    case("not_callable", "{{ 1() }}"),
    case("unpack_mismatch", "{% set a, b = [1, 2, 3] %}"),
    case("for_unpack_mismatch", "{% for a, b in [1] %}{% endfor %}"),
    case("iterate_int", "{% for x in 5 %}{% endfor %}"),
    case("namespace_assign_on_dict", "{% set d = {} %}{% set d.x = 1 %}"),
    case("include_missing", "x\n{% include 'nope.html' %}", None, INC_FILES),
    case("include_missing_list", "{% include ['a.html', 'b.html'] %}", None, INC_FILES),
    case("extends_missing", "{% extends 'nope.html' %}", None, INC_FILES),
    case("import_missing", "{% import 'nope.html' as n %}", None, INC_FILES),
    case("missing_inside_included", "{% include 'nested_missing.html' ignore missing %}",
         None, dict(INC_FILES, **{"nested_missing.html": "{% include 'gone.html' %}"})),
    case("required_block_not_overridden", "{% extends 'required.html' %}", None, INC_FILES),
    case("extended_twice", "{% extends 'base.html' %}{% extends 'base.html' %}", None, INC_FILES),
    case("macro_too_many_args", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"),
    case("macro_unknown_kwarg", "{% macro m(a) %}{% endmacro %}{{ m(b=2) }}"),
    case("caller_to_macro_without_caller", "{% macro m() %}{% endmacro %}{% call m() %}x{% endcall %}"),
    case("loop_not_recursive", "{% for x in [1] %}{{ loop([]) }}{% endfor %}"),
    case("cycle_without_args", "{% for x in [1] %}{{ loop.cycle() }}{% endfor %}"),
    case("super_outside_block", "{% block a %}{{ super() }}{% endblock %}"),
    case("error_in_included_line", "{% include 'bad.html' %}", None,
         dict(INC_FILES, **{"bad.html": "ok\nok\n{{ 1 // 0 }}"})),
    case("error_in_macro_line", "{% macro m() %}\n\n{{ 1 // 0 }}{% endmacro %}\n{{ m() }}"),
    case("slice_step_zero", "{{ [1, 2][::0] }}"),
    case("slice_of_int", "{{ n[1:2] }}", {"n": 5}),
    case("slice_text_bound", "{{ 'abc'['a':] }}"),
    case("slice_of_undefined", "{{ missing[1:] }}"),
]


LOADER_FILES = {
    "a.html": "A{{ 1 + 1 }}\n",
    "sub/b.html": "B{% include 'a.html' %}",
    "sub/deeper/c.html": "C{% extends 'sub/b.html' %}",
    "crlf.html": "x\r\ny\r\n",
    "sub\\back.html": "backslash name",
    "uni/ünï.html": "ü",
}


def lookup(name, lookup_name, links=None, **options):
    c = case(name, "", None, LOADER_FILES, **options)
    c["lookup"] = lookup_name
    # symbolic links made in the folder: name -> target
    c["links"] = links or {}
    return c


# Names looked up through a file-system loader over a folder holding LOADER_FILES.
GROUPS["loader"] = [
    lookup("plain", "a.html"),
    lookup("subfolder", "sub/b.html"),
    lookup("extends_across_folders", "sub/deeper/c.html"),
    lookup("dot_segments_dropped", "./sub/./b.html"),
    lookup("empty_segments_dropped", "sub//b.html"),
    lookup("leading_slash_stays_inside", "/a.html"),
    lookup("trailing_slash", "a.html/"),
    lookup("parent_segment", "../a.html"),
    lookup("parent_segment_inside", "sub/../a.html"),
    lookup("parent_reaching_outside", "../outside.html"),
    lookup("nul_in_name", "a.html\0"),
    lookup("folder_is_not_a_template", "sub"),
    lookup("missing", "nope.html"),
    lookup("backslash_is_a_name_character", "sub\\back.html"),
    lookup("crlf_normalised", "crlf.html"),
    lookup("crlf_kept_final_newline", "crlf.html", keep_trailing_newline=True),
    lookup("final_newline_kept", "a.html", keep_trailing_newline=True),
    lookup("unicode_path", "uni/ünï.html"),
    lookup("empty_name", ""),
    # a regular file that cannot be read: the OS error, not a missing template
    lookup("unreadable_file", "mem.html", links={"mem.html": "/proc/self/mem"}),
]


def mixed_cases(seed, count):
    """Random mixes of tags, whitespace control and scopes (fixed seed), for the interactions
    a hand-written table misses: lstrip/trim with signs, sets inside nested scopes, macros."""
    import random
    rng = random.Random(seed)
    ws = [" ", "  ", "\n", " \n ", "\t", "\n\n", "", "", "x", "ab\n", "\n  "]
    exprs = ["x", "y", "1", "'s'", "x + 1", "y ~ 'a'", "[1, 2]", "none", "x if y", "d.a",
             "d['b']", "xs[1:]", "(1, 2)", "x > 1 and y", "not x", "x // 2", "7 / 2", "'%s' % x",
             "y | upper", "xs | length", "ns.c", "loop.index"]

    def sign():
        return rng.choice(["", "", "-", "+"])

    def var():
        return "{{" + rng.choice(["", "-"]) + " " + rng.choice(exprs) + " " + \
            rng.choice(["", "", "-"]) + "}}"

    def node(depth):
        s, e = sign, sign
        if depth > 2 or rng.random() < 0.35:
            return rng.choice([var(), rng.choice(ws), "text", "{#" + rng.choice(["", "-"]) + " c " +
                               rng.choice(["", "-"]) + "#}",
                               "{%" + s() + " raw %}" + rng.choice(ws) + "{{r}}" + rng.choice(ws) +
                               "{%" + s() + " endraw " + e() + "%}"])
        kind = rng.choice(["if", "for", "set", "with", "macro", "filter", "setblock"])
        body = "".join(node(depth + 1) + rng.choice(ws) for _ in range(rng.randint(0, 3)))
        if kind == "if":
            return ("{%" + s() + " if " + rng.choice(exprs) + " " + e() + "%}" + body +
                    ("{%" + s() + " else " + e() + "%}" + node(depth + 1)
                     if rng.random() < .4 else "") + "{%" + s() + " endif " + e() + "%}")
        if kind == "for":
            return ("{%" + s() + " for i in " + rng.choice(["xs", "[1, 2]", "range(3)", "''", "d"]) +
                    " " + e() + "%}" + body + ("{% else %}E" if rng.random() < .3 else "") +
                    "{%" + s() + " endfor " + e() + "%}")
        if kind == "set":
            return ("{%" + s() + " set " + rng.choice(["x", "y", "ns.c"]) + " = " +
                    rng.choice(exprs) + " " + e() + "%}")
        if kind == "setblock":
            return "{%" + s() + " set y " + e() + "%}" + body + "{%" + s() + " endset " + e() + "%}"
        if kind == "with":
            return ("{%" + s() + " with x = " + rng.choice(exprs) + " " + e() + "%}" + body +
                    "{%" + s() + " endwith " + e() + "%}")
        if kind == "macro":
            return ("{%" + s() + " macro m(a, b=2) " + e() + "%}" + body + "{{ a }}{%" + s() +
                    " endmacro " + e() + "%}" + rng.choice(ws) + "{{ m(" + rng.choice(exprs) + ") }}")
        return ("{%" + s() + " filter upper " + e() + "%}" + body + "{%" + s() + " endfilter " +
                e() + "%}")

    out = []
    for k in range(count):
        t = "{% set ns = namespace(c=0) %}" + "".join(
            rng.choice(ws) + node(0) for _ in range(rng.randint(1, 4))) + rng.choice(ws)
        opts = {o: rng.random() < 0.5 for o in OPTION_NAMES}
        vars = {"x": rng.choice([1, 0, "s", None]), "y": rng.choice(["a", "", 3]), "xs": [1, 2, 3],
                "d": {"a": 1, "b": [2]}}
        out.append(case("mixed_%03d" % k, t, vars, **opts))
    return out


GROUPS["mixed"] = mixed_cases(20261219, 300)

MIXED_FILES = {
    "inc": "[inc {{ x }} {{ i }} {{ v }}]",
    "lib": "{% macro mm(q) %}mm{{ q }}{{ x }}{% endmacro %}{% set v = 'V' %}L",
    "base": "B{% block b1 %}b1{% endblock %}|{% block b2 %}b2{% endblock %}|{% for i in [1, 2] %}"
            "{% block b3 scoped %}{{ i }}{% endblock %}{% endfor %}",
}


def mixed_template_cases(seed, count):
    """Random mixes of loops (also recursive), blocks, inheritance, macros and call blocks,
    includes and imports (fixed seed)."""
    import random
    rng = random.Random(seed)
    exprs = ["x", "y", "loop.index", "loop.revindex", "loop.first", "loop.depth", "loop.previtem",
             "loop.nextitem", "loop.cycle('a', 'b')", "loop.changed(i)", "i", "self.b1()",
             "super()", "caller()", "caller(1)", "m(1)", "m(i, b=3)", "varargs", "kwargs", "m",
             "n.mm(2)", "n.v", "v", "ns.c", "loop.length", "loop.index0 // 2", "i is odd", "l[i]"]

    def body(depth):
        parts = []
        for _ in range(rng.randint(0, 3)):
            if depth > 2 or rng.random() < 0.4:
                parts.append(rng.choice(["{{ " + rng.choice(exprs) + " }}", "t", " ", "\n"]))
                continue
            k = rng.choice(["for", "forrec", "if", "block", "call", "macro", "include", "set",
                            "nsset", "import", "from"])
            b = body(depth + 1)
            if k == "for":
                parts.append("{% for i in " + rng.choice(["[1, 2, 3]", "l", "range(2)", "[]"]) +
                             (" if i" if rng.random() < .3 else "") + " %}" + b +
                             ("{% else %}E" if rng.random() < .3 else "") + "{% endfor %}")
            elif k == "forrec":
                parts.append("{% for i in tree recursive %}<{{ i.n }}{{ loop(i.c) if i.c }}"
                             "{{ loop.depth }}>" + b + "{% endfor %}")
            elif k == "if":
                parts.append("{% if " + rng.choice(exprs) + " %}" + b +
                             "{% elif y %}Y{% else %}N{% endif %}")
            elif k == "block":
                parts.append("{% block " + rng.choice(["b1", "b2", "b3"]) +
                             rng.choice(["", " scoped"]) + " %}" + b + "{% endblock %}")
            elif k == "call":
                parts.append("{% call" + rng.choice(["", "(z)"]) + " m(" +
                             rng.choice(["1", "2, 3", "a=1"]) + ") %}[" + b + "]{% endcall %}")
            elif k == "macro":
                parts.append("{% macro m(a, b=2) %}" + b + "{{ a }}{{ b }}{% endmacro %}")
            elif k == "include":
                # (a recursive loop including without context hits a Jinja2 fault: left out)
                parts.append("{% include " + rng.choice(["'inc'", "'nope' ignore missing",
                                                         "['nope', 'inc']"]) +
                             rng.choice(["", " with context"]) + " %}")
            elif k == "set":
                parts.append("{% set " + rng.choice(["x", "v", "y"]) + " = " + rng.choice(exprs) +
                             " %}")
            elif k == "nsset":
                parts.append("{% set ns.c = " + rng.choice(exprs) + " %}")
            elif k == "import":
                parts.append("{% import 'lib' as n" + rng.choice(["", " with context"]) + " %}")
            else:
                parts.append("{% from 'lib' import mm" + rng.choice(["", ", v", " as m"]) + " %}")
        return "".join(parts)

    out = []
    for k in range(count):
        t = ("{% set ns = namespace(c=0) %}" +
             ("{% extends 'base' %}" if rng.random() < .3 else "") + body(0) + "{{ ns.c }}")
        vars = {"x": rng.choice([1, "s"]), "y": rng.choice([0, 1]), "l": [3, 4],
                "tree": [{"n": 1, "c": [{"n": 2}]}, {"n": 3}]}
        out.append(case("mixed_templates_%03d" % k, t, vars, MIXED_FILES))
    return out


GROUPS["mixed_templates"] = mixed_template_cases(20261220, 300)


def load_files(files):
    return jinja2.DictLoader(files) if files else None


def run_lookup(c):
    with tempfile.TemporaryDirectory() as root:
        folder = os.path.join(root, "templates")
        for name, text in c["files"].items():
            path = os.path.join(folder, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)
        with open(os.path.join(root, "outside.html"), "w", encoding="utf-8") as f:
            f.write("outside")
        for name, target in c["links"].items():
            os.symlink(target, os.path.join(folder, name))
        env = jinja2.Environment(loader=jinja2.FileSystemLoader(folder), **c["options"])
        try:
            return {"output": env.get_template(c["lookup"]).render()}
        except Exception as e:  # noqa: BLE001
            return {"error": type(e).__name__, "line": 0, "message": str(e).split("\n")[0]}


def run_case(c):
    if "lookup" in c:
        return run_lookup(c)
    env = jinja2.Environment(loader=load_files(c["files"]), **c["options"])
    try:
        t = env.from_string(c["template"])
        if c["block"] is None:
            out = t.render(**c["vars"])
        else:
            out = jinja2.utils.concat(t.blocks[c["block"]](t.new_context(dict(c["vars"]))))
        return {"output": out}
    except Exception as e:  # noqa: BLE001 - every error kind is part of the expectation
        line = getattr(e, "lineno", None)
        if not isinstance(e, jinja2.TemplateSyntaxError):
            line = None
            if c["block"] is not None:
                # a block rendered alone keeps Python's own line numbers
                return {"error": type(e).__name__, "line": 0, "message": str(e).split("\n")[0]}
            for fr in traceback.extract_tb(e.__traceback__):
                if fr.filename == "<template>":
                    line = fr.lineno
        return {"error": type(e).__name__, "line": line or 0, "message": str(e).split("\n")[0]}


def main():
    out_dir = os.path.join(sys.argv[1], "jinja", "golden")
    os.makedirs(out_dir, exist_ok=True)
    for group, cases in GROUPS.items():
        rows = []
        for c in cases:
            row = dict(c)
            # the variables as given: a template may change them as it renders (l.append(x))
            row["vars"] = repr(c["vars"])
            row["result"] = run_case(c)
            if group.startswith("mixed") and "error" in row["result"]:
                # Jinja2 maps some generated lines to earlier template lines; the kind is enough
                row["result"]["line"] = 0
            row["options"] = {k: bool(c["options"].get(k, False)) for k in OPTION_NAMES}
            rows.append(row)
        with open(os.path.join(out_dir, f"{group}.json"), "w", encoding="utf-8") as f:
            json.dump({"group": group, "cases": rows}, f, ensure_ascii=False, indent=1,
                      sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main()
