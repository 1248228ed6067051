"""The benchmark's rows: one 10-field class plus the metadata record of each version.

Everything is generated from a seed, so every process (and the C++ program, through
the file written by ``write_dataset``) works on exactly the same values.

A record is ``(object_id, object_version, data, meta)``:
- ``data``: the class's ten fields (texts, integers, a real, a date-time, a list and
  a dictionary), in the class's field order;
- ``meta``: the metadata record the framework writes beside each version, with the
  object's address as a dictionary.
"""

from __future__ import annotations

import datetime as _dt
import random
from typing import Iterator, List, Optional, Tuple

CLASS_NAME = "Person"
CLASS_VERSION = "1"
TABLE_NAME = "person_v_1"
METADATA_TABLE = "metadata"

# Field -> declared column type of the class-version table.
COLUMNS = {
    "name": "TEXT",
    "email": "TEXT",
    "city": "TEXT",
    "age": "INTEGER",
    "visits": "INTEGER",
    "level": "INTEGER",
    "balance": "REAL",
    "joined_at": "INTEGER",
    "tags": "JSON",
    "attrs": "JSON",
}
FIELDS = list(COLUMNS)
JSON_FIELDS = [name for name, kind in COLUMNS.items() if kind == "JSON"]

META_KEYS = [
    "object_id",
    "object_version",
    "prior_version",
    "address",
    "class_schema_reference",
    "class_meta_schema_reference",
    "class_schema_type",
    "is_deleted",
    "created_at",
    "updated_at",
    "transaction",
]
META_JSON = ["address", "class_schema_reference", "class_meta_schema_reference", "transaction"]

# Column lists of the INSERT statements, in the order the store writes them: the
# data's keys, then the keys the store adds.
CLASS_INSERT_COLUMNS = FIELDS + ["partition_key", "range_key"]
META_INSERT_COLUMNS = META_KEYS + ["partition_key"]

UTC = _dt.timezone.utc
_CITIES = ["Paris", "Oslo", "Rome", "Lima", "Kyiv", "Baku", "Doha", "Riga", "Bern", "Quito",
           "Accra", "Dakar", "Hanoi", "Tunis", "Sofia", "Minsk", "Vaduz", "Male", "Suva", "Apia"]
_FIRST = ["Ada", "Bo", "Cyd", "Dee", "Eli", "Fay", "Gus", "Hal", "Ida", "Jo", "Kai", "Lu"]
_WORDS = ["red", "blue", "vip", "new", "old", "beta", "gold", "eu", "us", "asia", "trial", "pro"]
_COLORS = ["red", "green", "blue", "black", "white"]
_SCHEMA_REF = {"resource": "", "class_name": "ClassSchema", "class_version": "1",
               "object_id": "person-schema", "object_version": "7"}
_META_SCHEMA_REF = {"resource": "", "class_name": "ClassMetaSchema", "class_version": "1",
                    "object_id": "meta-schema", "object_version": "3"}

Record = Tuple[str, str, dict, dict]


def _hex(rng: random.Random) -> str:
    return f"{rng.getrandbits(128):032x}"


def _moment(rng: random.Random) -> _dt.datetime:
    seconds = rng.randrange(1_420_070_400, 1_735_689_600)  # 2015 .. 2025
    return _dt.datetime.fromtimestamp(seconds, UTC).replace(microsecond=rng.randrange(1_000_000))


def _data(rng: random.Random, index: int, version: int) -> dict:
    return {
        "name": f"{rng.choice(_FIRST)} {index:07d}",
        "email": f"user{index}.{version}@example.com",
        "city": rng.choice(_CITIES),
        "age": rng.randrange(18, 91),
        "visits": rng.randrange(0, 100_000),
        "level": rng.randrange(1, 11),
        "balance": round(rng.uniform(0, 100_000), 2),
        "joined_at": _moment(rng),
        "tags": rng.sample(_WORDS, rng.randrange(0, 5)),
        "attrs": {
            "color": rng.choice(_COLORS),
            "size": rng.randrange(1, 50),
            "vip": rng.random() < 0.1,
            "note": None if rng.random() < 0.5 else f"note {rng.randrange(1000)}",
            "dims": [rng.randrange(100), rng.randrange(100)],
        },
    }


def _meta(rng: random.Random, oid: str, ver: str, prior: Optional[str]) -> dict:
    created = _moment(rng)
    return {
        "object_id": oid,
        "object_version": ver,
        "prior_version": prior,
        "address": {"resource": "", "class_name": CLASS_NAME, "class_version": CLASS_VERSION,
                    "object_id": oid, "object_version": ver},
        "class_schema_reference": dict(_SCHEMA_REF),
        "class_meta_schema_reference": dict(_META_SCHEMA_REF),
        "class_schema_type": "model",
        "is_deleted": False,
        "created_at": created,
        "updated_at": created,
        "transaction": {"id": _hex(rng), "user": "bench", "tags": ["import"]},
    }


def generate(objects: int, versions: int = 1, seed: int = 7) -> List[Record]:
    """``objects`` objects with ``versions`` versions each (each naming the one
    before it as its prior version), version by version: all first versions,
    then all second versions, ..."""
    rng = random.Random(seed)
    ids = [_hex(rng) for _ in range(objects)]
    records: List[Record] = []
    prior: List[Optional[str]] = [None] * objects
    for v in range(versions):
        for i, oid in enumerate(ids):
            ver = _hex(rng)
            records.append((oid, ver, _data(rng, i, v), _meta(rng, oid, ver, prior[i])))
            prior[i] = ver
    return records


def batches(items: list, size: int) -> Iterator[list]:
    for start in range(0, len(items), size):
        yield items[start:start + size]


def epoch_seconds(value: _dt.datetime) -> int:
    """Whole seconds since 1970-01-01T00:00:00Z, truncated toward zero."""
    if value.tzinfo is None:
        value = value.astimezone()
    delta = value - _dt.datetime(1970, 1, 1, tzinfo=UTC)
    micros = (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds
    return int(micros / 1_000_000) if micros < 0 else micros // 1_000_000


# --- the file read by the C++ program -------------------------------------------------
# A tagged prefix encoding of the Python values:
#   n  null          t / f  booleans      i<int>;  integer      d<hex float>;  real
#   s<len>:<utf-8>   text                 T<epoch seconds>;  date-time
#   l<n>;<items>     list                 m<n>;<key text><value>...  dictionary


def _encode(value, out: list) -> None:
    if value is None:
        out.append("n")
    elif value is True:
        out.append("t")
    elif value is False:
        out.append("f")
    elif isinstance(value, int):
        out.append(f"i{value};")
    elif isinstance(value, float):
        out.append(f"d{value.hex()};")
    elif isinstance(value, str):
        out.append(f"s{len(value.encode())}:{value}")
    elif isinstance(value, _dt.datetime):
        out.append(f"T{epoch_seconds(value)};")
    elif isinstance(value, (list, tuple)):
        out.append(f"l{len(value)};")
        for item in value:
            _encode(item, out)
    elif isinstance(value, dict):
        out.append(f"m{len(value)};")
        for key, item in value.items():
            _encode(str(key), out)
            _encode(item, out)
    else:
        raise TypeError(f"cannot encode {type(value).__name__}")


def encode_values(values) -> str:
    out: list = []
    _encode(list(values), out)
    return "".join(out)


def write_dataset(path: str, records: List[Record]) -> None:
    out: list = [f"ORVB1\n{len(records)};"]
    for record in records:
        _encode(list(record), out)
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write("".join(out))


def tables_digest(execute, column=lambda name: f'"{name}"') -> dict:
    """Digest of every stored row of the class table and the metadata table, read with
    ``execute(statement)`` (rows); ``column`` writes a column of the select list."""
    import hashlib

    out = {}
    for table, columns, order in (
        (TABLE_NAME, CLASS_INSERT_COLUMNS, "partition_key, range_key"),
        (METADATA_TABLE, META_INSERT_COLUMNS, "object_id, object_version"),
    ):
        h = hashlib.sha1()
        n = 0
        listed = ", ".join(column(c) for c in columns)
        for row in execute(f'SELECT {listed} FROM "{table}" ORDER BY {order}'):
            h.update(repr(row).encode())
            n += 1
        out[table] = {"rows": n, "sha1": h.hexdigest()}
    return out


def fnv1a(texts) -> str:
    """64-bit FNV-1a over the texts, each followed by a line break (the C++ program
    computes the same digest of the object ids of its page)."""
    h = 0xCBF29CE484222325
    for text in texts:
        for byte in text.encode() + b"\n":
            h ^= byte
            h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"

