"""Cases the contract suite runs on every store, and how a case writes what an
engine does differently.

A case has the result every engine gives, and beside it, keyed by what decides it,
what some stores give instead: a difference that belongs to one engine (`sqlite=...`,
`postgres=...`, `iceberg=...`), or `Fault(...)` where the engine is wrong. A nesting
policy's key (`emulated`, `savepoint`, `snapshot`) holds what the engines that nest
levels that way give instead; a kind's key (`immutable`, `state`) what the stores of
that kind (of any engine) give. The kind's key wins over the engine's, and the
engine's over its policy's. A fault keeps the sound result as the expectation and
marks that engine's test as an expected failure (strict: it turns red when the
engine is mended, so the fault is then taken out here). `Skip(...)` leaves the case
out on that engine, policy or kind, where it does not apply.
"""
import pytest

from contract_engines import ENGINES, HISTORICAL, KINDS, POLICIES, SPECS


class Raises:
    """The call fails with `error`, whose message matches `match`."""

    def __init__(self, error, match):
        self.error, self.match = error, match

    def __repr__(self):
        return f"Raises({self.error.__name__}, {self.match!r})"


class Fault:
    """The engine gets this case wrong; the test expects the sound result and is
    marked as an expected failure with `reason`."""

    def __init__(self, reason):
        self.reason = reason


class Skip:
    """The case does not apply to the stores of this engine, policy or kind: their
    test is skipped with `reason`."""

    def __init__(self, reason):
        self.reason = reason


class Case:
    def __init__(self, name, expected, differences):
        unknown = set(differences) - set(ENGINES) - POLICIES - (set(KINDS) - {HISTORICAL.name})
        if unknown:
            raise ValueError(f"{name}: no such engine, policy or kind {sorted(unknown)}")
        self.name, self.expected, self.differences = name, expected, differences

    def _own(self, store):
        spec = SPECS[store]
        for key in (spec.kind.name, spec.engine.name, spec.engine.policy):
            if key in self.differences:
                return self.differences[key]
        return self.expected

    def expected_on(self, store):
        """What the case gives on the store named `store` (the sound result where
        it has a fault)."""
        own = self._own(store)
        return self.expected if isinstance(own, (Fault, Skip)) else own

    def marks(self, store):
        own = self._own(store)
        if isinstance(own, Fault):
            return [pytest.mark.xfail(strict=True, reason=own.reason)]
        if isinstance(own, Skip):
            return [pytest.mark.skip(reason=own.reason)]
        return []

    def __repr__(self):
        return self.name


def mark_cases(items):
    """Marks each collected test of a case on a store with the case's marks there
    (the store is the test's parameter `filled`)."""
    for item in items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        case, store = params.get("case"), params.get("filled")
        if isinstance(case, Case) and store is not None:
            for mark in case.marks(store):
                item.add_marker(mark)
