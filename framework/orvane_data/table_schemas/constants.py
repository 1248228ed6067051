"""Names of the key columns of the class-version tables."""

PRIMARY_PARTITION_KEY = "partition_key"
SECONDARY_PARTITION_KEY = "range_key"
