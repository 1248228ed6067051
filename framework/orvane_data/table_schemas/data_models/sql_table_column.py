"""One column of an existing SQL table, as SQLite's ``pragma table_info`` reports it."""

from typing import Optional

from pydantic import BaseModel


class SqlTableColumn(BaseModel):
    """``cid``: position from 0; ``type``: declared type text; ``notnull``: 1 when
    declared NOT NULL, else 0; ``dflt_value``: SQL text of the default or None;
    ``pk``: position in the primary key from 1, 0 when not part of it."""

    cid: int
    name: str
    type: str = ""
    notnull: int = 0
    dflt_value: Optional[str] = None
    pk: int = 0
