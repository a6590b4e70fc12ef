"""Golden files for the template library: every built-in filter, test, global, the Python
methods templates call, str.format, % formatting and the operators, rendered by Jinja2.

Writes OUTROOT/jinja/golden/filters.json: groups of cases, each with the template, its
variables (JSON) and either "output" or "error" ([exception class name, message]).
Rendered by Jinja2's default Environment (autoescape off), as the engine's default is.
"""
import json
import os
import sys

import jinja2

V = {
    "n": 7, "neg": -3, "f": 2.5, "big": 2**70, "t": True, "none": None, "s": "Hello World",
    "u": "héllo wörld", "e": "", "html": "<a href=\"x\">Tom & 'Jerry'</a>", "l": [3, 1, 2],
    "words": ["b", "A", "c", "a"], "d": {"b": 2, "a": 1, "C": 3}, "empty": [],
    "users": [
        {"name": "Ann", "age": 31, "city": "Oslo", "admin": True},
        {"name": "bob", "age": 25, "city": "Rome", "admin": False},
        {"name": "Cid", "age": 31, "city": "oslo"},
    ],
    "nested": {"a": {"b": [10, 20, {"c": "deep"}]}},
    "text": "The quick brown fox jumps over the lazy dog. " * 3,
    "lines": "one\ntwo\n\nthree",
    "pairs": [["a", 1], ["b", 2]],
    "mixed": [1, "a", None],
}

FILTERS = [
    # abs, attr
    "{{ neg|abs }} {{ -2.5|abs }} {{ true|abs }} {{ big|abs }}",
    "{{ 'x'|abs }}",
    "{{ d|attr('items') is callable }} {{ d|attr('b') is defined }} {{ s|attr('upper')() }}",
    # batch, slice
    "{{ l|batch(2)|list }} {{ l|batch(2, 'x')|list }} {{ range(7)|batch(3)|list }}",
    "{% for row in [1,2,3,4,5]|batch(2, 0) %}[{{ row|join(',') }}]{% endfor %}",
    "{{ range(10)|slice(3)|list }} {{ range(10)|slice(3, 'x')|list }} {{ [1]|slice(3)|list }}",
    "{{ l|slice(0)|list }}",
    # capitalize, center, title, upper, lower
    "{{ 'hELLO wORLD'|capitalize }}|{{ u|capitalize }}|{{ 'ß'|upper }}|{{ 'İ'|lower|length }}",
    "[{{ 'ab'|center(7) }}][{{ 'abc'|center(6) }}][{{ 'abc'|center(2) }}][{{ s|center }}]",
    "{{ 'hello world-wide (test) [x] {y} <z>'|title }}|{{ \"it's o'neil\"|title }}|{{ 'aBC dEF'|title }}",
    "{{ 'a-b(c{d[e<f g'|title }}|{{ 'x1y 2z_w.v'|title }}|{{ '--ab  cD'|title }}|{{ 'tab\tx\x0by\x1cz\x1fq\x08r\x0es'|title }}|{{ 'aBCDEFGHIJKLMNOP'|title }}|{{ 'ab-cdefghijklmno'|title }}|{{ 'abcdefg-hijklmno'|title }}|{{ 'abcdefgh-ijklmno'|title }}|{{ 'ABC]DEF}GHI)J>K'|title }}|{{ 'é-x'|title }}|{{ ''|title }}|{{ '1st 2ND'|title }}|{{ 'abcdefghijklmnopq'|title }}|{{ '@a`b{c'|title }}",
    "{{ 'mIXED é case'|title }}|{{ 'éCOLE ÉTÉ x'|title }}|{{ 'tab\tsep\x0bvt\x1cfs'|title }}|{{ 'ǆemal'|title }}|{{ 'ﬁx it'|title }}|{{ 12|title }}|{{ 'aBCDEFGHIJKLMNOPQRSTUVWXYZ'|title }}",
    "{{ 'éCOLE'|capitalize }}|{{ 'ǆEMAL'|capitalize }}|{{ 'x'|capitalize }}|{{ ''|capitalize }}|{{ 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'|capitalize }}|{{ 'ﬁx'|capitalize }}|{{ 1.5|capitalize }}",
    "{{ 'ABC É'|lower }}|{{ 'İx'|lower }}|{{ 'abc é'|upper }}|{{ 'ßx'|upper }}|{{ 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'|lower }}|{{ 'abcdefghijklmnopqrstuvwxyz'|upper }}|{{ none|lower }}|{{ 12|upper }}",
    "{{ none|upper }} {{ n|lower }} {{ missing|upper }}|{{ l|upper }}",
    "{{ 'ABCDEFGHIJKLMNOPQRSTU'|lower }}|{{ 'abcdefghijklmnopqrstuv'|upper }}|{{ 'aBCDEFGHIJKLMNOPQRSTU'|capitalize }}|{{ 'hELLO wORLD, hELLO aGAIN'|capitalize }}|{{ 'abcdefghijklmnopqrsé'|upper }}|{{ 'ABCDEFGHIJKLMNOPQRSTUVWXYZÉ'|lower }}|{{ 'aBCDEFGHIJKLMNOPQRSTUVWXYZÉ'|capitalize }}|{{ 'ABCDEFGHIJKLMNOPQRSTU'.lower() }}|{{ 'abcdefghijklmnopqrstuv'.upper() }}|{{ 'hELLO wORLD, hELLO aGAIN'.capitalize() }}",
    "{{ '@AZ[`az{'|lower }}|{{ '@AZ[`az{'|upper }}|{{ 'ABCDEFGH'|lower }}|{{ 'ABCDEFGHI'|lower }}|{{ 'abcdefghijklmnop'|upper }}|{{ 'abcdefghijklmnopq'|upper }}|{{ 'ABCDEFGHIJKLMNOÉ'|lower }}|{{ 'xé'|upper }}|{{ ''|upper }}|{{ 'A\x7fZ\x01'|lower }}|{{ 'ŉ'|upper }}",
    # count, length
    "{{ l|count }} {{ s|length }} {{ u|length }} {{ d|length }} {{ missing|length }} {{ e|count }}",
    "{{ n|length }}",
    # default
    "{{ missing|default('x') }} {{ none|default('x') }} {{ e|default('x') }} {{ e|d('x', true) }} {{ 0|d(5, boolean=true) }} [{{ missing|d }}]",
    "{{ d.zzz|default('no') }} {{ nested.a.q|default(1) }}",
    # dictsort
    "{{ d|dictsort }} {{ d|dictsort(true) }} {{ d|dictsort(by='value') }} {{ d|dictsort(reverse=true) }}",
    "{{ d|dictsort(by='x') }}",
    "{{ l|dictsort }}",
    # escape, forceescape, safe, striptags
    "{{ html|e }}|{{ html|escape }}|{{ html|forceescape }}|{{ 5|e }}|{{ none|e }}",
    "{{ html|safe }} {{ 3|safe }}",
    "{{ '<p>Hi  <b>there</b><!-- c -->\n &amp; you &lt;3 &#65;&#x42;</p>'|striptags }}",
    "[{{ '  a\t\x0bb\x1c\x1fc\x1d \x00d\x08e  '|striptags }}] [{{ ' \u00a0x\u2003y\u3000 '|striptags }}] [{{ 'Example <Site>'|striptags }}] [{{ '   '|striptags }}] [{{ '<a>\n</a>'|striptags }}] [{{ 'x &nbsp; y'|striptags }}]",
    # filesizeformat
    "{{ 1|filesizeformat }} {{ 300|filesizeformat }} {{ 1000|filesizeformat }} {{ 123456789|filesizeformat }} {{ 1024|filesizeformat(true) }} {{ (10**30)|filesizeformat }} {{ '2000'|filesizeformat }} {{ 1.5|filesizeformat }}",
    "{{ 'x'|filesizeformat }}",
    # first, last, random
    "{{ l|first }} {{ l|last }} {{ s|first }} {{ s|last }} {{ d|first }} [{{ empty|first }}] [{{ empty|last }}] {{ [5,5]|random }}",
    "{{ empty|first + 1 }}",
    "{{ {'a': 1}|last }}",
    # float, int
    "{{ '3.5'|float }} {{ 'x'|float }} {{ 'x'|float(1.5) }} {{ 3|float }} {{ ' 1_000.5 '|float }} {{ 'inf'|float }} {{ '1e3'|float }} {{ none|float }} {{ '0x10'|float }}",
    "{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ 4.9|int }} {{ -4.9|int }} {{ true|int }} {{ '0x1A'|int(base=16) }} {{ '0b101'|int(base=0) }} {{ '1_000'|int }} {{ ' 12 '|int }} {{ '12'|int(base=8) }} {{ 'z'|int(base=36) }} {{ none|int }} {{ '99999999999999999999999'|int }}",
    "{{ missing|int }}",
    "{{ big|int(base=16) }} {{ 5|int(base=2) }} {{ 'nan'|int(7) }} {{ (2**70 + 0.0)|int }}",
    "{{ 'inf'|int }}",
    # format
    "{{ '%s-%d'|format('a', 3) }} {{ '%(a)s=%(b)05.1f'|format(a='x', b=2.25) }} {{ '%s'|format([1]) }} {{ '%%'|format }}",
    "{{ '%s %s'|format(1, b=2) }}",
    "{{ '%d'|format('x') }}",
    "{{ '%5.1f'|format(-2.25) }}|{{ 'n=%-6.2f|'|format(1.005) }}|{{ '%.2f'|format(f / 0.0001) }}|{{ '%.0f'|format(f) }}|{{ '%.2f'|format(1e300) }}|{{ '%05.1f'|format(f) }}|{{ '%.2f'|format(n) }}|{{ '%.1f %s'|format(f, 1) }}",
    "{{ '%.2f'|format(x=f) }}",
    "{{ '%.1f %s'|format(f) }}",
    # groupby
    "{% for g in users|groupby('age') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join(',') }};{% endfor %}",
    "{% for city, items in users|groupby('city') %}{{ city }}={{ items|length }};{% endfor %}",
    "{% for city, items in users|groupby('city', case_sensitive=true) %}{{ city }}={{ items|length }};{% endfor %}",
    "{% for k, g in users|groupby('admin', default=false) %}{{ k }}:{{ g|length }};{% endfor %}",
    "{{ users|groupby('age')|list|length }} {{ (users|groupby('age'))[0] }} [{{ (users|groupby('age'))[0][5] }}] {{ (users|groupby('age'))[0][-1]|length }}",
    # indent
    "{{ lines|indent }}|{{ lines|indent(2, true) }}|{{ lines|indent('> ', blank=true) }}|{{ 'x'|indent(first=true) }}",
    # items
    "{{ d|items|list }} {{ missing|items|list }}",
    "{{ l|items|list }}",
    # join
    "{{ l|join }} {{ l|join(', ') }} {{ users|join('/', attribute='name') }} {{ [1, none, 'a']|join('-') }} {{ nested|join('+') }}",
    "{{ l|join(0) }} {{ (1, 2)|join('.') }} {{ 'abc'|join('-') }} {{ d|join(',') }} {{ users|map(attribute='name')|join('|') }} {{ [nested, nested]|join(',', attribute='a.b.1') }}",
    # list
    "{{ s|list }} {{ d|list }} {{ range(3)|list }} {{ (1, 2)|list }} {{ missing|list }}",
    "{{ n|list }}",
    # map
    "{{ words|map('upper')|list }} {{ users|map(attribute='name')|list }} {{ users|map(attribute='admin', default='-')|list }} {{ l|map('string')|join }}",
    "{{ [['a', 'b'], ['c']]|map('join', '+')|list }} {{ [1.55, 2.45]|map('round', 1)|list }} {{ users|map(attribute='nope')|list|length }}",
    "{{ l|map|list }}",
    "{{ l|map(attribute='x', foo=1)|list }}",
    "{{ l|map('nosuchfilter')|list }}",
    "{{ users|map(default='-', attribute='admin')|list }}", "{{ users|map('attr', 'name', default='x')|list }}",
    "{{ l|map(foo=1, attribute='x', bar=2)|list }}", "{{ l|map(default=1)|list }}",
    "{{ users|map(attribute='name', default='x', zz=1)|list }}",
    # max, min
    "{{ l|max }} {{ l|min }} {{ words|max }} {{ words|min }} {{ words|max(case_sensitive=true) }} {{ users|max(attribute='age') }} {{ users|min(attribute='name') }} [{{ empty|max }}]",
    "{{ mixed|max }}",
    # pprint
    "{{ d|pprint }} {{ l|pprint }} {{ s|pprint }} {{ none|pprint }} {{ {'b': [1, 2], 'a': {'y': 1, 'x': 2}}|pprint }}",
    "{{ users|pprint }}",
    "{{ range(40)|list|pprint }}",
    "{{ text|pprint }}",
    # reject, select, rejectattr, selectattr
    "{{ range(10)|select('odd')|list }} {{ range(10)|reject('odd')|list }} {{ [0, 1, '', 'a', none]|select|list }} {{ [0, 1, '', 'a']|reject|list }}",
    "{{ range(10)|select('divisibleby', 3)|list }} {{ l|select('>', 1)|list }} {{ l|select('in', [1, 2])|list }} {{ words|select('lower')|list }}",
    "{{ users|selectattr('admin')|map(attribute='name')|list }} {{ users|rejectattr('admin')|map(attribute='name')|list }} {{ users|selectattr('age', 'eq', 31)|map(attribute='name')|list }} {{ users|selectattr('city', 'equalto', 'Oslo')|list|length }}",
    "{{ users|selectattr('admin', 'defined')|list|length }} {{ users|rejectattr('admin', 'undefined')|list|length }}",
    "{{ users|selectattr|list }}",
    "{{ l|select('nosuchtest')|list }}",
    # replace
    "{{ s|replace('o', '0') }} {{ s|replace('o', '0', 1) }} {{ 'aaa'|replace('', '-') }} {{ 'aaa'|replace('a', 'b', 0) }} {{ 12321|replace(2, 9) }}",
    "{{ ('a_' * 20)|replace('_', '-') }} {{ ('a_' * 16)|replace('_', '') }} {{ ('a_' * 20)|replace('_', '-', 17) }} {{ ('a_' * 20)|replace('_', '-', 16) }} {{ ('a_' * 16)|replace('_', '-', -1) }} {{ 'aaaa'|replace('aa', 'b') }} {{ 'a.b'|replace('.', ' and a much longer piece ') }}",
    "{{ 'ACTIVE'|truncate(12) }}|{{ 'abcdefghijklmnopq'|truncate(12) }}|{{ 'ééééééééééééééééé'|truncate(12) }}|{{ 'éééééé ééééééééééé'|truncate(12) }}|{{ 'abcdefghijklmnopq'|truncate(12, leeway=0) }}|{{ 'abcdefghijklm'|truncate(12, leeway=0) }}|{{ 'abcdefghijkl'|truncate(12, leeway=0) }}",
    "{{ s|replace('z', '0') }} {{ 'héé'|replace('é', 'e') }} {{ ''|replace('', 'x') }} {{ 'abc'|replace('b', 1) }} {{ 'abab'|replace('ab', '', 1) }}",
    # reverse
    "{{ s|reverse }} {{ l|reverse|list }} {{ (1, 2)|reverse|list }} {{ d|reverse|list }} {{ range(3)|reverse|list }}",
    "{{ n|reverse }}",
    # round
    "{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 1234.5|round(-2) }} {{ 7|round }} {{ 1234|round(-2) }} {{ 1250|round(-2) }} {{ 1350|round(-2) }} {{ -2.5|round }} {{ 0.125|round(2) }}",
    "{{ 1e300|round(3) }} {{ -0.0|round(1) }} {{ 2.55|round(true) }} {{ 0.1|round(2**70) }} {{ 2.5|round(-1) }} {{ 15.5|round(-1) }} {{ f|round(19) }} {{ 1e22|round(19) }}",
    "{{ 2.5|round(none) }}",
    "{{ 5|round(2**70) }} {{ true|round(2**70) }} {{ 0.1|round(-2**70) }} {{ (-2.5)|round(-2**70) }} {{ 1e300|round(-2**70) }} {{ f|round(-400) }} {{ f|round(-401) }} {{ 0.1|round(0 - 2**70) }} {{ (0 - 0.1)|round(0 - 2**70) }}",
    "{{ 2.1|round(method='ceil') }} {{ 2.9|round(0, 'floor') }} {{ 2.123|round(2, 'ceil') }} {{ -2.5|round(method='floor') }} {{ 7|round(method='ceil') }} {{ 1234.5|round(-2, 'ceil') }}",
    "{{ 0.375|round(2) }} {{ -0.04|round(1) }} {{ 1e17|round(2) }} {{ 5e-324|round(3) }} {{ 0.35|round(1) }} {{ 123456789.125|round(2) }} {{ 9007199254740.993|round(3) }} {{ 2.5e-10|round(19) }} {{ 1.5|round(19) }} {{ 1e-7|round(20) }} {{ 0.5|round(0) }} {{ 1.5|round(0) }}",
    "{{ 2.5|round(method='up') }}",
    "{{ 'x'|round }}",
    # sort
    "{{ l|sort }} {{ l|sort(reverse=true) }} {{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ users|sort(attribute='name')|map(attribute='name')|join(',') }}",
    "{{ users|sort(attribute='age')|map(attribute='name')|join(',') }} {{ users|sort(attribute='name', reverse=true)|map(attribute='name')|join(',') }} {{ [{'k': 'b'}, {'k': 'B'}, {'k': 'a'}]|sort(attribute='k')|map(attribute='k')|join }} {{ [{'k': 'é'}, {'k': 'É'}, {'k': 'e'}]|sort(attribute='k', case_sensitive=true)|map(attribute='k')|join }}",
    "{{ users|sort(attribute='admin')|map(attribute='name')|join(',') }}",
    "{{ ['a', 'a\x00', 'ab', '', 'a\x00\x00', 'abcdefgh', 'abcdefghi', 'abcdefgh\x00', 'abcdefgg', 'b', 'A', 'é', 'e\u0301', 'ab']|sort|list }} {{ ['b', 'a', 'b', 'a', 'c']|sort(reverse=true) }} {{ range(40)|map('string')|sort|join(',') }}",
    "{{ [{'k': 2}, {'k': 'a'}]|sort(attribute='k') }}",
    "{{ [{'k': 2}, {}, {}]|sort(attribute='j')|map(attribute='k')|list|length }} {{ [{'k': 2}, {'k': 1}]|sort(attribute='j,k')|map(attribute='k')|join }}",
    "{{ [{'k': 2, 'j': 1}, {'k': 1}, {'k': 0}]|sort(attribute='j,k')|length }}",
    "{{ [{'k': 2, 'j': 1}, {'k': 1}, {'k': 0}]|sort(attribute='k,j')|map(attribute='k')|join }}",
    "{{ [{'k': 1}, {'k': 2, 'j': 1}, {'k': 1, 'j': 0}]|sort(attribute='k,j')|map(attribute='k')|join }}",
    "{{ users|sort(attribute='age,name')|map(attribute='name')|join(',') }} {{ users|sort(attribute='city', reverse=true)|map(attribute='name')|join(',') }} {{ [[2, 'b'], [1, 'a'], [2, 'a']]|sort }} {{ [(1, 'b'), (1, 'a')]|sort(attribute='1') }}",
    "{{ mixed|sort }}",
    "{{ (users * 12)|sort(attribute='city', reverse=true)|map(attribute='name')|join(',') }} {{ (users * 3)|sort(attribute='city', reverse=true)|map(attribute='name')|join(',') }} {% for k, g in (users * 12)|groupby('city') %}{{ k }}={{ g|map(attribute='name')|join }};{% endfor %} {{ ['b', 'B', 'a', 'A', 'b']|sort(reverse=true) }}",
    "{{ users|sort(attribute='zz') }}",
    "{{ users|max(attribute='zz') }}",
    "{{ [users[0]]|sort(attribute='zz')|length }} {{ s|attr('upper') is callable }}",
    "{{ s|attr(1) }}",
    "{{ n|wordwrap }}",
    # string
    "{{ 5|string }} {{ none|string }} {{ l|string }} {{ [missing]|first|string }}|{{ 1.0|string }} {{ (1,)|string }}",
    # sum
    "{{ l|sum }} {{ users|sum(attribute='age') }} {{ [0.1, 0.2]|sum }} {{ l|sum(start=10) }} {{ [[1], [2]]|sum(start=[]) }} {{ empty|sum }}",
    "{{ words|sum }}",
    # tojson
    "{{ d|tojson }} {{ html|tojson }} {{ [1, 2.5, none, true, 'é']|tojson }} {{ {'k': [1, {'z': 1, 'a': 2}]}|tojson(2) }}",
    "{{ {1: 'a', 'b': none}|tojson }}",
    "{{ {1: 'a', 2.5: none, true: 1}|tojson }}",
    "{{ {'a': [1, 2], 'b': {}}|tojson(indent=4) }} {{ []|tojson(1) }} {{ [1, [2]]|tojson('--') }} {{ [1]|tojson(\"<'&>\") }} {{ {'a': 1}|tojson(0) }} {{ (1, 2)|tojson }} {{ 1e100|tojson }} {{ 'a\\nb\"c'|tojson }}",
    "{{ {'a': 1, 2: 'b'}|tojson }}",
    "{{ ['\x7f\x00\x1f\b\f\t\r\n\\\"', '😀€é', {'é': 1, 'e': 2, 'E': 3, '': 4}]|tojson }}",
    "{{ missing|tojson }}",
    # trim, truncate
    "[{{ '  x y  '|trim }}][{{ 'xxhixx'|trim('x') }}][{{ '\t\n x \u3000'|trim }}][{{ 5|trim }}]",
    "{{ text|truncate(20) }}|{{ text|truncate(20, true) }}|{{ text|truncate(20, false, '>>') }}|{{ 'short'|truncate(3, leeway=2) }}|{{ 'abcdefgh'|truncate(5, leeway=0) }}|{{ text|truncate(9, true, '', 0) }}",
    "{{ 'abcdef'|truncate(2) }}",
    "{{ 'héllo wörld, ça va très bien'|truncate(12) }}|{{ 'héllo wörld, ça va très bien'|truncate(12, true, '…') }}|{{ 'ééééééééééééé'|truncate(5, leeway=0) }}|{{ 'a b'|truncate(3, false, '', 0) }}|{{ 'ab cd ef'|truncate(4, false, '.', 0) }}|{{ '  ab'|truncate(3, leeway=0) }}",
    "{{ l|truncate(3, leeway=0) }} {{ missing|truncate }}|",
    "{{ 'abcdefgh'|truncate(5.0, leeway=0) }}",
    "{{ s|truncate(false) }}",
    "{{ n|truncate }}",
    "{{ 'abcdef'|batch('x')|list }} {{ 'abcdef'|batch(4, 0)|list }} {{ 'abc'|batch(2.0, '-')|list }}",
    # unique
    "{{ [1, 2, 1, 3, 2]|unique|list }} {{ words|unique|list }} {{ words|unique(true)|list }} {{ users|unique(attribute='age')|map(attribute='name')|list }} {{ users|unique(attribute='city')|list|length }}",
    # urlencode, urlize
    "{{ 'a b/c?d=é&'|urlencode }} {{ {'a': 1, 'b c': 'd&e'}|urlencode }} {{ [('x', 1), ('y', 'z z')]|urlencode }} {{ 5|urlencode }}",
    "{{ 'see http://example.com/x?y=1, or www.test.org.'|urlize }}",
    "{{ 'mail me: ann@example.com or mailto:bob@example.org (https://a.io/b)'|urlize }}",
    "{{ 'http://verylongdomainname.com/path'|urlize(10) }} {{ 'https://x.com'|urlize(nofollow=true, target='_blank') }} {{ 'https://x.com'|urlize(rel='me') }}",
    "{{ 'go to example.com, not example.xyz <http://192.168.0.1:8080/a> ftp://files.net'|urlize(extra_schemes=['ftp://']) }}",
    "{{ 'x'|urlize(extra_schemes=['bad']) }}",
    "{{ '<b>http://a.com</b> &lt;http://b.com&gt;'|urlize }}",
    # wordcount, wordwrap
    "{{ text|wordcount }} {{ 'a-b c_d é1!'|wordcount }} {{ e|wordcount }}",
    "{{ 'abcdefg h'|wordcount }} {{ 'abcdefgh i'|wordcount }} {{ 'abcdefghijklmnop'|wordcount }} {{ 'a@b[c`d{e/f:g'|wordcount }} {{ '@AZ[`az{09'|wordcount }} {{ 'x y z w v u t s r q'|wordcount }} {{ 'aaaaaaa bbbbbbbb c é'|wordcount }} {{ 'abcdefghé'|wordcount }} {{ '        a'|wordcount }} {{ '_'|wordcount }}",
    "{{ 'a_b 1,2 __ x-y'|wordcount }} {{ 12.5|wordcount }} {{ none|wordcount }} {{ '\x00a\x7fb'|wordcount }} {{ 'naïve café ok'|wordcount }}",
    "{{ text|wordwrap(30) }}",
    "{{ text|wordwrap(12, wrapstring='<br>') }}",
    "{{ 'a verylongwordindeed here'|wordwrap(6) }}|{{ 'a verylongwordindeed here'|wordwrap(6, false) }}",
    "{{ 'well-known high-level hyphen-ated words'|wordwrap(10) }}|{{ 'well-known high-level'|wordwrap(10, break_on_hyphens=false) }}",
    "{{ lines|wordwrap(3) }}",
    "{{ 'well-known foo--bar x-y-z a- -b 1-2 é-ü end.'|wordwrap(4) }}|{{ '-- longlonglongword bb x-y-z well-known'|wordwrap(7) }}|{{ 'tab\there a-   well-known foo--bar bb'|wordwrap(18) }}",
    "{{ n|indent }}",
    "{{ [1]|indent }}",
    "{{ f|last }}",
    "{{ {'a': 1}|random }}",
    "{{ [1]|urlencode }}",
    "{{ [['a']]|urlencode }}",
    "{{ '٣٠'|int }} {{ '٣.5'|float }} {{ 'ǅAB'.isupper() }} {{ 'ǅab'.islower() }} {{ 'ǅab'.istitle() }} {{ 'ǅAB' is upper }}",
    # xmlattr
    "<x{{ {'class': 'a b', 'id': none, 'data-x': '<\"&>', 'n': 5}|xmlattr }}> <y {{ {'a': 1}|xmlattr(false) }}>",
    "{{ {'a b': 1}|xmlattr }}",
    # arguments
    "{{ s|center(width=5, x=1) }}",
    "{{ s|truncate(1, 2, 3, 4, 5) }}",
    "{{ s|replace('a') }}",
    "{{ s|nosuch }}",
    "{{ l|length(1) }}",
    "{{ l|count(x=1) }}",
    "{{ s|e(1) }}",
    "{{ s|string(x=1) }}",
    "{{ s|forceescape(1) }}",
    "{{ s|urlize(1, 2, 3, 4, 5, 6, 7) }}",
    "{{ s|first(1) }}",
]

TESTS = [
    "{{ n is odd }} {{ n is even }} {{ 0 is even }} {{ -3 is odd }} {{ 2.0 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }}",
    "{{ 'x' is odd }}",
    "{{ n is defined }} {{ missing is defined }} {{ missing is undefined }} {{ d.b is defined }} {{ d.zz is undefined }}",
    "{{ 'upper' is filter }} {{ 'nope' is filter }} {{ 'odd' is test }} {{ 'nope' is test }} {{ n is filter }}",
    "{{ none is none }} {{ 0 is none }} {{ t is boolean }} {{ 1 is boolean }} {{ false is false }} {{ 0 is false }} {{ true is true }} {{ 1 is true }}",
    "{{ n is integer }} {{ t is integer }} {{ f is integer }} {{ f is float }} {{ n is float }} {{ big is integer }} {{ n is number }} {{ t is number }} {{ f is number }} {{ 'x' is number }}",
    "{{ 'abc' is lower }} {{ 'aBc' is lower }} {{ 'ABC' is upper }} {{ '1' is upper }} {{ 'É1' is upper }} {{ n is lower }}",
    "{{ s is string }} {{ n is string }} {{ d is mapping }} {{ l is mapping }} {{ l is sequence }} {{ s is sequence }} {{ d is sequence }} {{ n is sequence }} {{ range(2) is sequence }}",
    "{{ l is iterable }} {{ s is iterable }} {{ d is iterable }} {{ n is iterable }} {{ missing is iterable }} {{ (l|map('string')) is iterable }} {{ range(3) is iterable }}",
    "{{ range is callable }} {{ s.upper is callable }} {{ s is callable }} {{ cycler is callable }}",
    "{{ none is sameas none }} {{ true is sameas true }} {{ l is sameas l }} {{ 1 is sameas true }} {{ n is sameas 7 }} {{ 1000 is sameas 1000 }} {{ big is sameas big }} {{ 2.5 is sameas 2.5 }} {{ s is sameas s }} {{ 'a' is sameas 'a' }} {{ 1 is sameas 1.0 }} {{ [] is sameas [] }} {{ d is sameas d }}",
    "{{ s is escaped }} {{ (s|e) is string }}",
    "{{ 2 is in l }} {{ 5 is in l }} {{ 'ell' is in s }} {{ 'a' is in d }} {{ 2 is in range(3) }}",
    "{{ n is eq 7 }} {{ n is equalto 8 }} {{ n is ne 7 }} {{ n is gt 3 }} {{ n is greaterthan 6 }} {{ n is ge 7 }} {{ n is lt 8 }} {{ n is lessthan 9 }} {{ n is le 7 }} {{ l|select('==', 1)|list }} {{ l|select('!=', 1)|list }} {{ l|select('>', 1)|list }} {{ l|select('>=', 2)|list }} {{ l|select('<', 2)|list }} {{ l|select('<=', 2)|list }}",
    "{{ 'a' is lt 1 }}",
    "{{ n is nosuchtest }}",
    "{{ n is gt(1, 2, 3) }}",
    "{{ n is eq(zz=1) }}",
    "{{ n is lessthan }}",
    "{{ n is callable(zz=1) }}",
    "{{ n is test(1, 2) }}",
    "{{ n is divisibleby 0 }}",
    "{{ users|selectattr('age', 'ge', 30)|map(attribute='name')|join(',') }} {{ l|reject('eq', 1)|list }}",
]

METHODS = [
    "{{ s.upper() }} {{ s.lower() }} {{ s.swapcase() }} {{ u.title() }} {{ 'hELLO'.capitalize() }} {{ 'Straße'.casefold() }}",
    "[{{ '  a b  '.strip() }}][{{ '  a b  '.lstrip() }}][{{ '  a b  '.rstrip() }}][{{ 'xxaxx'.strip('x') }}][{{ 'abcba'.lstrip('ab') }}][{{ 'abcba'.rstrip('ab') }}]",
    "{{ 'a b  c '.split() }} {{ 'a,b,,c'.split(',') }} {{ 'a,b,c'.split(',', 1) }} {{ 'a b c'.rsplit(None, 1) }} {{ 'a,b,c'.rsplit(',', 1) }} {{ ''.split() }} {{ ''.split(',') }} {{ '  a  b  '.split(maxsplit=1) }} {{ '  a  b  '.rsplit(maxsplit=1) }}",
    "{{ 'a'.split('') }}",
    "{{ lines.splitlines() }} {{ 'a\\r\\nb\\rc\\n'.splitlines(true) }} {{ ''.splitlines() }}",
    "{{ s.startswith('He') }} {{ s.startswith(('x', 'Hel')) }} {{ s.endswith('ld') }} {{ s.startswith('World', 6) }} {{ s.endswith('Hello', 0, 5) }} {{ s.startswith('') }}",
    "{{ s.replace('l', 'L') }} {{ s.replace('l', 'L', 2) }} {{ 'ab'.replace('', '.') }} {{ 'abc'.replace('b', '') }}",
    "{{ ', '.join(words) }} {{ ''.join(s|list|reverse) }} {{ '-'.join('abc') }} {{ '-'.join(d) }}",
    "{{ '-'.join(l) }}",
    "{{ s.find('o') }} {{ s.find('o', 5) }} {{ s.find('zz') }} {{ s.rfind('o') }} {{ u.find('w') }} {{ s.index('W') }} {{ s.rindex('l') }} {{ s.count('l') }} {{ s.count('l', 4) }} {{ ''.count('') }} {{ 'aaa'.count('aa') }}",
    "{{ s.index('zz') }}",
    "[{{ 'ab'.center(6, '*') }}][{{ 'ab'.ljust(5) }}][{{ 'ab'.rjust(5, '.') }}][{{ '42'.zfill(5) }}][{{ '-42'.zfill(5) }}][{{ 'é'.center(4, 'ü') }}]",
    "{{ '123'.isdigit() }} {{ '12a'.isdigit() }} {{ ''.isdigit() }} {{ 'abc'.isalpha() }} {{ 'ab1'.isalnum() }} {{ ' \\t'.isspace() }} {{ 'abc'.islower() }} {{ 'ABC'.isupper() }} {{ 'Ab Cd'.istitle() }} {{ '½'.isnumeric() }} {{ '½'.isdecimal() }} {{ 'x_1'.isidentifier() }} {{ '1x'.isidentifier() }} {{ 'é'.isascii() }} {{ ''.isascii() }}",
    "{{ 'a=b=c'.partition('=') }} {{ 'a=b=c'.rpartition('=') }} {{ 'abc'.partition('x') }} {{ 'prefix-x'.removeprefix('prefix-') }} {{ 'x.txt'.removesuffix('.txt') }} {{ 'a\\tbc\\td'.expandtabs(4) }}",
    "{{ 'x'.upper(1) }}",
    "{{ s.nosuchmethod() }}",
    "{% set x = [1, 2] %}{{ x.append(3) }}{{ x }} {{ x.pop() }} {{ x }} {% set _ = x.extend([5, 6]) %}{{ x }} {{ x.index(5) }} {{ x.count(1) }} {% set _ = x.insert(0, 0) %}{{ x }} {% set _ = x.remove(5) %}{{ x }} {% set _ = x.reverse() %}{{ x }} {% set _ = x.sort() %}{{ x }} {{ x.copy() }} {% set _ = x.clear() %}{{ x }}",
    "{% set x = [3, 1, 2] %}{% set _ = x.sort(reverse=true) %}{{ x }} {{ x.pop(0) }} {{ (1, 2, 1).count(1) }} {{ (1, 2).index(2) }}",
    "{{ [].pop() }}",
    "{{ [1].index(5) }}",
    "{{ n.bit_length() }} {{ f.is_integer() }} {{ n.conjugate() }} {{ t.bit_length() }} [{{ n.is_integer }}] [{{ f.bit_length }}]",
    "{% set ns = namespace(a=1) %}{{ 'a' is in ns }}",
    "{{ d.items() }} {{ d.keys() }} {{ d.values() }} {{ d.items()|list }} {{ d.get('a') }} {{ d.get('zz') }} {{ d.get('zz', 0) }} {{ d.keys()|length }} {{ 'a' in d.keys() }}",
    "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %} {% for k in d.keys()|sort %}{{ k }}{% endfor %}",
    "{% set x = {'a': 1} %}{% set _ = x.update({'b': 2}) %}{{ x }} {{ x.pop('a') }} {{ x }} {{ x.setdefault('c', 3) }} {{ x }} {{ x.setdefault('c', 4) }} {{ x.copy() }} {% set _ = x.update(z=0) %}{{ x }} {{ x.popitem() }} {% set _ = x.clear() %}{{ x }}",
    "{{ d.pop('nope') }}",
    "{{ n.real }} {{ f.imag }} {{ d.a }} {{ d['a'] }} {{ l[0] }} {{ l[-1] }} {{ l.0 }} {{ nested.a.b[2].c }} {{ nested['a']['b'][1] }} [{{ l[9] }}] [{{ d.zz }}]",
]

FORMATTING = [
    "{{ '{} and {}'.format(1, 'a') }} {{ '{1}{0}'.format('a', 'b') }} {{ '{x}-{y}'.format(x=1, y=2) }} {{ '{0[a]} {0[b]}'.format(d) }} {{ '{0[1]}'.format(l) }} {{ '{{}} {}'.format(5) }}",
    "{{ '{:#}|{:#}|{:,.0}|{:.3}|{:.3}'.format(1e22, 5.0, 0.0, 100.0, 99.95) }}",
    "{{ '{:>8}|{:<8}|{:^8}|{:*^9}'.format('ab', 'cd', 'ef', 'gh') }} {{ '{:08.3f}'.format(3.14159) }} {{ '{:,}'.format(1234567) }} {{ '{:x} {:#X} {:b} {:o}'.format(255, 255, 5, 8) }} {{ '{:.2%}'.format(0.1234) }} {{ '{:e}'.format(12345.678) }} {{ '{:+d}'.format(5) }} {{ '{:=+8d}'.format(-5) }}",
    "{{ '{!r} {!s} {!a}'.format('é', 'é', 'é') }} {{ '{:{w}.{p}f}'.format(2.5, w=8, p=2) }} {{ '{:>{}}'.format('x', 4) }} {{ '{0.real}'.format(n) }} {{ '{:g}'.format(1e20) }} {{ '{}'.format(none) }} {{ '{}'.format(l) }} {{ '{:5}|'.format(none|string) }}",
    "{{ '{'.format(1) }}",
    "{{ '{!}'.format(1) }}",
    "{{ '{!}{}'.format(1) }}",
    "{{ '{:{:{}}}'.format(1, 2, 3) }}",
    "{{ '{ {x}'.format(x=1) }}",
    "{{ '{0[}'.format(1) }}",
    "{{ '}'.format(1) }}",
    "{{ '{0}{}'.format(1, 2) }}",
    "{{ '{}{0}'.format(1, 2) }}",
    "{{ '{2}'.format(1) }}",
    "{{ '{x}'.format(y=1) }}",
    "{{ '{:d}'.format('a') }}",
    "{{ '{!z}'.format(1) }}",
    "{{ '{0.nope}'.format(d) }}",
    "{{ '{:>5}'.format(none) }}",
    "{{ 'a {name} b'.format_map({'name': 'N'}) }} {{ '{}'.format(missing) }}|{{ '{:5}'.format(t) }}|{{ '{:>5}'.format(t) }}",
    "{{ '%s' % 1 }} {{ '%s and %s' % (1, 'a') }} {{ '%(a)s' % {'a': 5} }} {{ '%5.2f|%-5d|%05d|%+d|%x|%o|%e|%g|%c|%r|%%' % (3.14159, 4, 42, 3, 255, 8, 1234.5, 0.0001, 65, 'q') }}",
    "{{ '%s %s' % (1,) }}",
    "{{ '%s' % (1, 2) }}",
    "{{ '%d' % 'x' }}",
    "{{ '%(a)s' % 1 }}",
    "{{ '%y' % 1 }}",
]

OPERATORS = [
    "{{ 7 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7.5 % 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 2 ** 100 }} {{ 10 / 5 }} {{ 1 / 3 }} {{ 0.1 + 0.2 }}",
    "{{ 1 + 2 * 3 - 4 }} {{ (1 + 2) * 3 }} {{ -2 ** 2 }} {{ 2 ** 3 ** 2 }} {{ true + 1 }} {{ 1e16 }} {{ 1.0 }} {{ 3 * 'ab' }} {{ [1] * 3 }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ (1,) + (2,) }}",
    "{{ big * big }} {{ big // 3 }} {{ big % 7 }} {{ big / 7 }} {{ -big }} {{ big - 1 }} {{ 10 ** 30 / 10 ** 10 }}",
    "{{ 1 / 0 }}",
    "{{ 1 // 0 }}",
    "{{ 1 % 0 }}",
    "{{ 1.0 / 0 }}",
    "{{ 1 + 'a' }}",
    "{{ 'a' + 1 }}",
    "{{ [1] + (1,) }}",
    "{{ 'a' * 1.5 }}",
    "{{ -'a' }}",
    "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 1 != 1 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ (1, 2) <= (1, 2) }} {{ 2 >= 3 }} {{ none == none }} {{ 'a' == 1 }}",
    "{{ 1 < 'a' }}",
    "{{ none < none }}",
    "{{ [1] < [(1,)] }}",
    "{{ 1 in l }} {{ 9 in l }} {{ 'ell' in s }} {{ 'a' in d }} {{ 'zz' not in d }} {{ 1 in (1, 2) }} {{ '' in s }}",
    "{{ 1 in s }}",
    "{{ 1 in 5 }}",
    "{{ [1] in d }}",
    "{{ s[0] }} {{ s[-1] }} {{ u[1] }} {{ s[1:4] }} {{ s[::-1] }} {{ s[::2] }} {{ l[1:] }} {{ l[:-1] }} {{ l[::-1] }} {{ l[5:] }} {{ (1, 2, 3)[1:] }} {{ u[-3:] }} {{ s[-100:2] }} {{ l[::-2] }}",
    "{{ s[::0] }}",
    "{{ s['a':] }}",
    "{{ 'a' ~ 1 ~ none ~ [1] }} {{ not 0 }} {{ 1 and 'x' }} {{ 0 or 'y' }} {{ none or 0 }} {{ 'a' if n > 5 else 'b' }} [{{ 'a' if n < 5 }}]",
    "{{ -f }} {{ +n }} {{ 2.5 * 2 }} {{ 5 - 0.5 }} {{ 1e300 * 1e300 }} {{ -(1e300 * 1e300) }} {{ 2 ** 0.5 }} {{ 9 ** 0.5 }} {{ 4 // 0.5 }} {{ -7.5 // 2 }}",
    "{{ 10 ** 400 / 10 ** 399 }}",
    "{{ (10 ** 400) / 3 }}",
]

GLOBALS = [
    "{{ range(3) }} {{ range(1, 10, 2) }} {{ range(3)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {{ range(3)|length }} {{ range(10)[2] }} {{ range(10)[-1] }} {{ range(2, 5)|sum }}",
    "{% for i in range(3) %}{{ i }}{% endfor %} {{ range(3) == range(3) }} {{ range(0, 3, 1) }} [{{ range(3)[5] }}] {{ range(3).count(2) }} {{ range(1, 9, 2).index(7) }} {{ range(3).start }}{{ range(3).stop }}{{ range(3).step }}",
    "{{ range(3).index(5) }}",
    "{{ range(3).count('a') }} {{ range(3).index(1.0) }} {{ range(0, 10, 3).count(6) }} {{ range(10, 0, -3).index(4) }}",
    "{{ range(1, 2, 0) }}",
    "{{ range('a') }}",
    "{{ range(1.5) }}",
    "{{ dict(a=1, b=2) }} {{ dict() }} {{ dict({'x': 1}, y=2) }} {{ dict([('k', 'v')]) }} {{ dict(d)|length }}",
    "{% set c = cycler('odd', 'even') %}{% for i in range(5) %}{{ c.next() }} {% endfor %}{{ c.current }} {% set _ = c.reset() %}{{ c.current }}",
    "{% set j = joiner(', ') %}{% for i in range(3) %}{{ j() }}{{ i }}{% endfor %} {% set k = joiner() %}{{ k() }}{{ k() }}{{ k() }}",
    "{% set ns = namespace(count=0, name='x') %}{% for i in range(4) %}{% set ns.count = ns.count + i %}{% endfor %}{{ ns.count }} {{ ns.name }} {% set ns2 = namespace({'a': 1}, b=2) %}{{ ns2.a }}{{ ns2.b }}",
    "{{ lipsum(2, false)|wordcount > 20 }} {{ lipsum(1)[:3] }} {{ lipsum(3, html=false).count('\\n\\n') }} {{ (lipsum(1, false, 5, 6)|wordcount) == 5 }}",
    # counts far below zero: nothing drawn, and nothing sized from their product
    "[{{ lipsum(0 - 10**10, max=0 - 10**10) }}][{{ lipsum(0 - 3037000500, false, 5, 0 - 3037000500) }}][{{ lipsum(0) }}]",
    "{{ cycler() }}",
    "{% set n = cycler(1, 2).next %}{{ n() }}{{ n() }}{{ n() }} {% set m = 'abc'.upper %}{{ m() }} {% set k = {'a': 1}.keys() %}{{ k|list }}{{ k|length }}",
]

# Wrong calls of the Python methods: CPython words each kind of builtin differently.
CALLS = [
    "{{ s.strip(1, 2) }}", "{{ s.strip(zz=1) }}", "{{ s.lstrip(1) }}", "{{ s.split(1, 2, 3) }}",
    "{{ s.split(zz=1) }}", "{{ s.split(none, none) }}", "{{ s.splitlines('a') }}",
    "{{ s.startswith() }}", "{{ s.find(1) }}", "{{ s.find('a', 'b') }}", "{{ s.count('l', none, none) }}",
    "{{ s.replace('a') }}", "{{ s.replace('a', 1) }}", "{{ s.replace(zz=1) }}", "{{ s.center() }}",
    "{{ s.center(5, 1) }}", "{{ s.center('a', 1) }}", "{{ s.center(9, 'ab') }}", "{{ s.zfill(none) }}",
    "{{ s.join(1) }}", "{{ s.join() }}", "{{ s.partition(1) }}", "{{ s.removeprefix(none) }}",
    "{{ s.format_map(1) }} {{ '{a}'.format_map(d) }}", "{{ '{zz}'.format_map(d) }}", "{{ s.isdigit(1) }}",
    "{{ s.expandtabs(none) }}", "{{ s.title(zz=1) }}",
    "{% set x = [3, 1, 2] %}{{ x.insert(1) }}", "{% set x = [3, 1, 2] %}{{ x.pop(1, 2) }}",
    "{% set x = [3, 1, 2] %}{{ x.append() }}", "{% set x = [3, 1, 2] %}{{ x.sort(1) }}",
    "{% set x = [3, 1, 2] %}{{ x.sort(zz=1) }}", "{% set x = [3, 1, 2] %}{{ x.index(1, 2, 3) }}",
    "{% set x = [3, 1, 2, 1] %}{{ x.index(1, 2) }} {{ x.sort(key=none) }}{{ x }} {{ x.copy(1) }}",
    "{% macro low(v) %}{{ v|lower }}{% endmacro %}{% set x = ['b', 'A', 'c'] %}{{ x.sort(key=low) }}{{ x }} {{ x.sort(key=low, reverse=true) }}{{ x }}",
    "{% set x = {'a': 1} %}{{ x.get() }}", "{% set x = {'a': 1} %}{{ x.get(k=1) }}",
    "{% set x = {'a': 1} %}{{ x.update('a') }}", "{% set x = {'a': 1} %}{{ x.update([1]) }}",
    "{% set x = {'a': 1} %}{{ x.update([('b', 2)], c=3) }}{{ x }} {{ x.setdefault() }}",
]

GROUPS = {
    "filters": FILTERS,
    "tests": TESTS,
    "methods": METHODS,
    "formatting": FORMATTING,
    "operators": OPERATORS,
    "globals": GLOBALS,
    "calls": CALLS,
}


def range_slices():
    """range(...)[x:y:z] as Python computes it, for the Range object's own slicing."""
    rows = []
    ranges = [(10,), (2, 20, 3), (10, 0, -2), (0,), (5, 5), (-5, 5), (2**70, 2**70 + 10)]
    bounds = [None, 0, 2, -3, 15, -20, 2**80]
    steps = [None, 1, 2, -1, -3]
    for r in ranges:
        for x in bounds:
            for y in bounds[:4]:
                for z in steps:
                    rows.append({"range": list(r), "slice": [x, y, z], "output": repr(range(*r)[x:y:z])})
    return rows


def render(env, template):
    try:
        out = env.from_string(template).render(V)
    except Exception as e:  # noqa: BLE001 - every exception is a golden outcome
        return {"error": [type(e).__name__, str(e)]}
    return {"output": out}


def main():
    root = sys.argv[1]
    env = jinja2.Environment()
    path = os.path.join(root, "jinja", "golden", "filters.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("{\n")
        f.write('"variables": ' + json.dumps(V, ensure_ascii=False) + ",\n")
        for i, (group, templates) in enumerate(GROUPS.items()):
            rows = []
            for t in templates:
                row = {"template": t}
                row.update(render(env, t))
                rows.append(json.dumps(row, ensure_ascii=False, separators=(",", ":")))
            f.write(json.dumps(group) + ": [\n" + ",\n".join(rows) + "\n],\n")
        rows = [json.dumps(r, separators=(",", ":")) for r in range_slices()]
        f.write('"range_slices": [\n' + ",\n".join(rows) + "\n]\n")
        f.write("}\n")


if __name__ == "__main__":
    main()
