"""Base of the historical stores."""


class HistoricalConnectionBase:
    """Marks a connection class as a historical store.  Holds nothing."""
