"""Statements a store runs, observed the way a derived store sees them.

`recording(cls)` is `cls` with an `execute` override in Python that keeps every
statement it is given in `self.sent` (but those on the table `class_tables`, below)
and then runs the class's own `execute`.
An `execute` written in Python is a hook a Python subclass overrides, so every
operation of a recording store takes its override route: it calls `execute`
through the object and reads rows from the cursor that comes back. Tests about
that route, or about the statements themselves, use a recording store.

The native route is the one a store takes when `execute` is its own: operations
then run their statements without a Python call. Nothing can watch that route
without overriding the hook (SQLite's trace is not reachable through the store's
handle, and a server-side statement log is more machinery than the tests need),
so tests of the native route use the plain class and check what the operations
return and leave behind. The Iceberg store logs every statement it runs
(`caplog` sees them on either route). `ROUTES` and `on_route` let a test run the
same case on both routes.
"""
from typing import NamedTuple

ROUTES = ("native", "override")

# How each engine's stores describe a table: SQLite's pragma, Spark's DESCRIBE, and
# PostgreSQL's reads of its catalog (the description, and what finds a table whose
# columns it hides).
_DESCRIPTIONS = ("pragma ", "describe ")
_CATALOG = ("information_schema", "pg_catalog.")


class Sent(NamedTuple):
    """One statement as `execute` received it: its text and its other arguments."""
    text: str
    args: tuple


def is_description(text: str) -> bool:
    """Whether `text` describes a table rather than reads or writes rows."""
    return text.lower().startswith(_DESCRIPTIONS) or any(c in text for c in _CATALOG)


class Statements(list):
    """A list of `Sent`, oldest first."""

    def texts(self, prefix: str = "") -> list:
        """The texts that begin with `prefix`."""
        return [s.text for s in self if s.text.startswith(prefix)]

    def of(self, prefix: str) -> "Statements":
        """The statements whose text begins with `prefix`."""
        return Statements(s for s in self if s.text.startswith(prefix))

    def kinds(self) -> list:
        """The first word of each text (BEGIN, SAVEPOINT, INSERT, ...)."""
        return [s.text.split()[0] if s.text.split() else s.text for s in self]

    def take(self, describe: bool = False) -> "Statements":
        """The statements since the last take, table descriptions left out unless
        `describe`; the list starts afresh."""
        taken = Statements(s for s in self if describe or not is_description(s.text))
        self.clear()
        return taken


# The table-schema services' statements on their record of the class each table was
# made for: no test of the statements a store or a service sends is about them (tests of
# the record look at what it refuses), so they are not kept.
_CLASS_TABLES = '"class_tables"'


def _execute(self, query, *args):
    try:
        sent = self.sent
    except AttributeError:  # an instance whose class was swapped for a recording one
        sent = self.sent = Statements()
    if not (isinstance(query, str) and _CLASS_TABLES in query):
        sent.append(Sent(query, args))
    return super(self._recording_class, self).execute(query, *args)


_recording = {}


def recording(cls):
    """`cls` with its `execute` recorded in `self.sent` (one class per `cls`)."""
    made = _recording.get(cls)
    if made is None:
        def __init__(self, *args, **kwargs):
            cls.__init__(self, *args, **kwargs)
            self.sent = Statements()

        made = type(f"Recording{cls.__name__}", (cls,), {
            "__init__": __init__, "execute": _execute, "__module__": __name__})
        made._recording_class = made
        _recording[cls] = made
    return made


def on_route(cls, route: str):
    """The class to build for `route`: `cls` itself on the native route, its
    recording subclass on the override route."""
    if route not in ROUTES:
        raise ValueError(f"no such route: {route!r}")
    return cls if route == "native" else recording(cls)


def overriding(cls, hook, calls):
    """`cls` with `hook` overridden by a Python method that appends `hook` to `calls`
    and returns what the class's own gives (`cls` itself for `hook` None)."""
    if hook is None:
        return cls
    original = cls.__dict__.get(hook) or next(vars(c)[hook] for c in cls.__mro__ if hook in vars(c))
    if isinstance(original, staticmethod):
        def override(*args, **kwargs):
            calls.append(hook)
            return original.__func__(*args, **kwargs)
        body = staticmethod(override)
    else:
        def body(self, *args, **kwargs):
            calls.append(hook)
            return getattr(super(made, self), hook)(*args, **kwargs)
    made = type(f"{hook}Override", (cls,), {hook: body})
    return made
