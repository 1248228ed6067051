"""Text helpers."""

import re

_SEPARATORS = re.compile(r"[_\-\s]+")


def to_camel_case(text: str) -> str:
    """Camel-case form of a name: ``"user_profile"`` -> ``"userProfile"``.

    The name is cut at underscores, hyphens and blanks; the first word gets a
    lower-case first letter, every further word an upper-case one, and the
    other letters stay as they are (``"OrderLine"`` -> ``"orderLine"``).
    Every other character is kept.  Text only: anything else is a TypeError.
    """
    if not isinstance(text, str):
        raise TypeError(f"to_camel_case() takes text, not {type(text).__name__}")
    words = [word for word in _SEPARATORS.split(text) if word]
    if not words:
        return ""
    first, rest = words[0], words[1:]
    return first[:1].lower() + first[1:] + "".join(w[:1].upper() + w[1:] for w in rest)
