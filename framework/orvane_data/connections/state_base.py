"""Base of the state stores."""


class StateConnectionBase:
    """Marks a connection class as a state store (one row per object, changed in
    place).  Holds nothing and is never called."""
