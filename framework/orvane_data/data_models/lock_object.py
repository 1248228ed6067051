"""Record kept with a taken lock."""

from typing import Any, Dict

from pydantic import BaseModel, Field


class LockObject(BaseModel):
    """``expires_at``: milliseconds since the epoch, -1 for no expiry;
    ``data``: the caller's metadata."""

    expires_at: int
    data: Dict[str, Any] = Field(default_factory=dict)
