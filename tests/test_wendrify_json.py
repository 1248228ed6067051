"""The builder's JSON writer and reader against the host's json module.

The writer is reached through `_to_sql_value` (lists and dicts become JSON text), the
reader through `_process_field` on a "json" column. Both must agree with json.dumps /
json.loads byte for byte and value for value, errors included.
"""
import collections
import enum
import json
import math
import random
import struct
import sys

import pytest

from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin as M

SEED = 20240229


def dumps(value):
    return M._to_sql_value([value])


class StrSub(str):
    def __str__(self):
        return "not this"


class IntSub(int):
    def __repr__(self):
        return "not this"


class FloatSub(float):
    def __repr__(self):
        return "not this"


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class Mode(str, enum.Enum):
    FAST = "fast"


class ItemsDict(dict):
    def items(self):
        return [("from_items", 1)]


class IterList(list):
    def __iter__(self):
        return iter(["from_iter"])


# ---------------------------------------------------------------- writer: table

WRITER_CASES = [
    None, True, False, 0, -1, 1, 2**63, -(2**63) - 1, 10**40, -(10**40),
    0.0, -0.0, 1.0, 0.1, 0.0001, 0.00001, 1e16, 1e15, 9999999999999998.0, 1e-5, 1.5e-7,
    123456789.123, 1e22, 1e100, 1e-300, 5e-324, 1.7976931348623157e308, 2.5, -2.5,
    float("nan"), float("inf"), float("-inf"),
    "", "plain", 'quote " and backslash \\', "\b\f\n\r\t", "\x00\x1f\x7f\x80", "é",
    "\u2028\u2029", "\U0001f600", "\ud800", "\udfff", "\uffff", "\U0010ffff", "/",
    [], {}, [[]], [{}], {"a": []}, (1, 2), [(1, (2, 3))], {"b": 1, "a": 2},
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key", "s": 1},
    {False: 0, float("nan"): 1, float("inf"): 2, -0.0: 3, 10**30: 4},
    StrSub("sub"), IntSub(7), FloatSub(2.5), {StrSub("k"): IntSub(1), IntSub(5): FloatSub(0.5)},
    Level.HIGH, Mode.FAST, {Mode.FAST: Level.HIGH}, {Level.HIGH: 1},
    collections.OrderedDict([("z", 1), ("a", 2)]), ItemsDict(x=1), ItemsDict(), IterList([1, 2]),
    IterList(), [1, [2, [3, [4, {"deep": [None]}]]]],
]


@pytest.mark.parametrize("value", WRITER_CASES, ids=lambda v: type(v).__name__)
def test_writer_matches_host(value):
    assert dumps(value) == json.dumps([value])


def test_writer_top_level_forms():
    assert M._to_sql_value([]) == "[]"
    assert M._to_sql_value({}) == "{}"
    assert M._to_sql_value({"b": 1, "a": "é"}) == '{"b": 1, "a": "\\u00e9"}'
    moved = collections.OrderedDict(a=1, b=2)
    moved.move_to_end("a")
    assert M._to_sql_value(moved) == json.dumps(moved) == '{"b": 2, "a": 1}'


def _error_of(fn, value):
    try:
        fn(value)
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return type(exc), str(exc)
    return None


@pytest.mark.parametrize(
    "value",
    [
        {1, 2}, b"bytes", bytearray(b"x"), object(), Color.RED, complex(1, 2),
        {(1, 2): 1}, {b"k": 1}, {Color.RED: 1}, [1, {"x": object()}],
        __import__("datetime").date(2024, 1, 1),
    ],
    ids=lambda v: type(v).__name__,
)
def test_writer_errors_match_host(value):
    mine = _error_of(lambda v: M._to_sql_value([v]), value)
    host = _error_of(lambda v: json.dumps([v]), value)
    assert mine is not None and mine == host


def test_writer_refuses_circular_structures():
    a = []
    a.append(a)
    d = {}
    d["self"] = [d]
    for value in (a, d):
        assert _error_of(M._to_sql_value, value) == _error_of(json.dumps, value)
        assert _error_of(M._to_sql_value, value)[0] is ValueError
    shared = [1]
    assert M._to_sql_value([shared, shared]) == "[[1], [1]]"  # shared is not circular


# Nesting is bounded as the host's json.dumps bounds it: by the recursion limit up to
# Python 3.11, by the interpreter's own C-stack budget from 3.12 on (which accepts a few
# thousand levels whatever sys.getrecursionlimit() says). 100,000 levels are refused
# everywhere.
@pytest.mark.parametrize("depth", [sys.getrecursionlimit() + 100, 5_000, 20_000, 100_000])
def test_writer_refuses_too_deep_nesting_where_the_host_does(depth):
    deep = []
    for _ in range(depth):
        deep = [deep]

    def outcome(write):
        try:
            return write(deep)
        except RecursionError as exc:
            return type(exc)

    host = outcome(json.dumps)
    assert outcome(M._to_sql_value) == host
    if depth == 100_000:
        assert host is RecursionError


def test_writer_big_int_limit_matches_host():
    if not hasattr(sys, "get_int_max_str_digits"):
        pytest.skip("no integer digit limit on this interpreter")
    big = 10 ** (sys.get_int_max_str_digits() + 10)
    assert _error_of(M._to_sql_value, [big]) == _error_of(json.dumps, [big])


# ---------------------------------------------------------------- writer: randomised

def _random_float(r):
    kind = r.randrange(4)
    if kind == 0:
        return struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0]
    if kind == 1:
        return r.uniform(-1e6, 1e6)
    if kind == 2:
        return r.choice([1, -1]) * 10.0 ** r.randint(-30, 30) * r.randint(1, 9)
    return round(r.uniform(-100, 100), r.randint(0, 6))


def _random_text(r):
    pools = [
        lambda: chr(r.randint(0x20, 0x7e)),
        lambda: chr(r.randint(0, 0x1f)),
        lambda: chr(r.randint(0x7f, 0x7ff)),
        lambda: chr(r.randint(0x800, 0xffff)),
        lambda: chr(r.randint(0x10000, 0x10ffff)),
        lambda: r.choice('"\\/\b\f\n\r\t'),
    ]
    text = "".join(r.choice(pools)() for _ in range(r.randint(0, 12)))
    return StrSub(text) if r.random() < 0.05 else text


def _random_int(r):
    kind = r.randrange(4)
    if kind == 0:
        return r.randint(-1000, 1000)
    if kind == 1:
        return r.getrandbits(64) - 2**63
    if kind == 2:
        return r.choice([1, -1]) * r.getrandbits(r.randint(64, 300))
    return IntSub(r.randint(-5, 5))


def _random_key(r):
    return r.choice([_random_text, _random_text, _random_int, _random_float,
                     lambda r: r.choice([True, False, None])])(r)


def _random_value(r, depth=0):
    scalars = [
        lambda: None, lambda: True, lambda: False, lambda: _random_int(r),
        lambda: _random_float(r), lambda: _random_text(r), lambda: Level.HIGH,
        lambda: Mode.FAST,
    ]
    if depth < 4 and r.random() < 0.4:
        n = r.randint(0, 5)
        kind = r.randrange(4)
        if kind == 0:
            return [_random_value(r, depth + 1) for _ in range(n)]
        if kind == 1:
            return tuple(_random_value(r, depth + 1) for _ in range(n))
        if kind == 2:
            return {_random_key(r): _random_value(r, depth + 1) for _ in range(n)}
        return collections.OrderedDict((_random_text(r), _random_value(r, depth + 1)) for _ in range(n))
    return r.choice(scalars)()


def test_writer_randomised_identity():
    r = random.Random(SEED)
    for i in range(20000):
        value = _random_value(r)
        assert dumps(value) == json.dumps([value]), (i, value)


def test_writer_random_float_bits_identity():
    r = random.Random(SEED + 1)
    values = [struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0] for _ in range(100000)]
    assert M._to_sql_value(values) == json.dumps(values)


@pytest.mark.parametrize("special", ['"', "\\", "\x00", "\x1f", "\x7f", "\x80", "\xff", "é", "\u20ac",
                                     "\U0001f600"])
def test_writer_long_texts_with_one_escaped_character_anywhere(special):
    texts = ["a" * n for n in range(0, 20)]
    texts += ["abcdefghijklmnopqrstuvwxyz0123"[:p] + special + "ABCDEFGHIJKLMNOP" for p in range(0, 30)]
    assert M._to_sql_value(texts) == json.dumps(texts)


@pytest.mark.parametrize("where", [0, 1, 2])
def test_writer_writes_a_dict_as_it_was_before_a_value_changed_it(where):
    """A value whose writing runs Python code that changes the enclosing dict: the
    dict is written as it stood when its writing began (its keys and values then), as
    the host's writer does up to Python 3.12 (3.13's walks the changing dict)."""
    outer = {}

    class Changing(list):
        def __iter__(self):
            outer["late"] = 1
            outer["a"] = "changed"
            outer.pop("z", None)
            return iter([1])

    items = [("a", "x"), ("b", 2.5), ("z", None)]
    items.insert(where, ("m", Changing()))
    outer.update(items)
    expected = json.dumps({k: [1] if isinstance(v, Changing) else v for k, v in items})
    assert M._to_sql_value(outer) == expected


# ---------------------------------------------------------------- reader

def _same(a, b):
    """Equality that also compares types, float bits and NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    return a == b


def read(text):
    return M._process_field("json", text)


READER_CASES = [
    "0", "-0", "1", "-1", "123456789012345678", "1234567890123456789", "-9223372036854775809",
    "999999999999999999", "-99999999999999999", "-123456789012345678", "[-0, 10, -7]",
    "1" * 60, "0.5", "-0.0", "1e3", "1E+3", "1e-3", "2.5e-7", "1e400", "-1e400", "1e-400",
    "0.1000000000000000055511151231257827", "NaN", "Infinity", "-Infinity",
    "true", "false", "null", '""', '"plain"', '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u00e9"',
    '"\\ud83d\\ude00"', '"\\ud800"', '"\\udc00\\ud800"', '"\\ud800\\u0041"', '"\\uD83D\\uDE00"',
    '"é😀\x7f"', '"\ud800 raw surrogate"', "[]", "{}", " \t\n\r[ 1 , 2 ] \n", '{"a" : {"b" : [ ]}}',
    '{"a": 1, "a": 2, "b": 3}', '[1, [2, [3, [4]]]]', '{"": ""}', '["\\u0000"]',
]


@pytest.mark.parametrize("text", READER_CASES)
def test_reader_matches_host(text):
    assert _same(read(text), json.loads(text))
    data = text.encode("utf-8", "surrogatepass")
    assert _same(read(data), json.loads(data))


@pytest.mark.parametrize(
    "text",
    ["", " ", "nan", "[1,]", '{"a":1,}', "[1 2]", "01", "1.", ".5", "1e", "-", "+1", "'x'",
     '"unterminated', '"bad \\x escape"', '"\\u12"', '"\\ud800\\uzzzz"', '"tab\there"',
     "[1] 2", "{1: 2}", '{"a" 1}', "\ufeff[]", "tru", "Infinit", "-Inf", "[", "{", '["a"'],
)
def test_reader_invalid_text(text):
    # A text that is not JSON comes back unchanged from a json column ...
    assert read(text) == text
    # ... while a byte string raises exactly the host's error.
    assert _error_of(read, text.encode()) == _error_of(json.loads, text.encode())


def test_reader_bytes_in_other_encodings():
    for encoding in ("utf-8-sig", "utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le"):
        data = '{"k": ["é", 1]}'.encode(encoding)
        assert _same(read(data), json.loads(data))
    assert _same(read(bytearray(b"[1, 2]")), [1, 2])
    assert _error_of(read, b"\xff\xfe\xfd") == _error_of(json.loads, b"\xff\xfe\xfd")


@pytest.mark.parametrize("special", ['\\"', "\\\\", "\\n", "\\u0041", "\x1f", "\x7f", "\xe9", "\xff", "\u20ac"])
def test_reader_finds_a_special_character_at_every_position(special):
    # Texts and keys of up to 41 characters with the character at each position (the
    # plain runs are scanned several characters at a time).
    for length in (1, 7, 8, 9, 16, 17, 24, 40, 41):
        for at in range(length):
            inner = "a" * at + special + "b" * (length - at - 1)
            text = f'{{"{inner}": "{inner}", "k": ["{inner}"]}}'
            try:
                expected = json.loads(text)
            except json.JSONDecodeError:  # a raw control character: the text comes back
                expected = text
            assert _same(read(text), expected), (length, at)


def _random_json_value(r, depth=0):
    if depth < 4 and r.random() < 0.4:
        if r.random() < 0.5:
            return [_random_json_value(r, depth + 1) for _ in range(r.randint(0, 5))]
        return {str(_random_text(r)): _random_json_value(r, depth + 1) for _ in range(r.randint(0, 5))}
    return r.choice([
        lambda: None, lambda: True, lambda: False, lambda: int(_random_int(r)),
        lambda: float(_random_float(r)), lambda: str(_random_text(r)),
    ])()


def test_reader_randomised_identity():
    r = random.Random(SEED + 2)
    for i in range(10000):
        value = _random_json_value(r)
        text = json.dumps(
            value,
            ensure_ascii=r.random() < 0.5,
            indent=r.choice([None, None, 0, 2, "\t"]),
            separators=r.choice([None, (",", ":"), (" , ", " : ")]),
        )
        assert _same(read(text), json.loads(text)), (i, text)
        # Random damage: either both read the same value or the text comes back.
        if text:
            pos = r.randrange(len(text))
            damaged = text[:pos] + r.choice(['"', ",", "]", "}", " ", "\\", "1", "e", ""]) + text[pos + 1:]
            try:
                expected = json.loads(damaged)
            except json.JSONDecodeError:
                expected = damaged
            assert _same(read(damaged), expected), (i, damaged)


def test_reader_in_operator_values():
    from orvane_utils.query.enums import Lookup
    from orvane_data.connections.implementations.mixins.wendrify import sql_operator_map

    tmpl = sql_operator_map[Lookup.IN]
    assert tmpl.build_value("[1, 2.5, \"x\"]") == [1, 2.5, "x"]
    assert tmpl.build_statement("a", "[1, 2, 3]") == "a IN (?,?,?)"
    with pytest.raises(json.JSONDecodeError):
        tmpl.build_value("[1,")
    assert _error_of(tmpl.build_value, 5) == _error_of(json.loads, 5)


def test_reader_shares_keys_that_differ_only_in_their_last_characters():
    names = ["created_at", "created_by", "updated_at", "updated_by", "item_1", "item_2",
             "address_line1", "address_line2", "value_a", "value_b", "field_10", "field_99"]
    text = json.dumps({name: 1 for name in names})
    first, second = read(text), read(text)
    assert list(first) == names
    assert all(a is b for a, b in zip(first, second))
