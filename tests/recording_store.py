"""A minimal store for builder tests: runs statements on a Python sqlite3 connection
and records them (see recording.py)."""
from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin

from recording import recording


class SqliteFileStore(SqliteStatementsMixin):
    def __init__(self, db):
        self.db = db

    def execute(self, statement, *args):
        return self.db.execute(statement, args)


RecordingStore = recording(SqliteFileStore)
