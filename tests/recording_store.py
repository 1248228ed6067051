"""A minimal store for builder tests: runs statements on a Python sqlite3 connection
and records their texts."""
from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin


class RecordingStore(SqliteStatementsMixin):
    def __init__(self, db):
        self.db = db
        self.statements = []

    def execute(self, statement, *args):
        self.statements.append(statement)
        return self.db.execute(statement, args)
