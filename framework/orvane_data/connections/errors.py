"""Errors of the stores."""


class OrvaneConnectionError(Exception):
    """Failure of a store or lock; ``args[0]`` (and ``str()``) is the message."""
