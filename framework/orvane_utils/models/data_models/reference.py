"""Reference to an object version."""

from typing import Optional

from pydantic import BaseModel

from orvane_utils.models.data_models.address import Address


class Reference(BaseModel):
    """Points at an object version; ``model_dump_json()`` gives ``{"ref": {...}}``."""

    ref: Optional[Address] = None
