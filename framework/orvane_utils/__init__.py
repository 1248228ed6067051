"""Stand-in layer of the orvane object framework.

The storage layer (the compiled ``orvane_data`` modules) calls into the
framework for its address and model types, the query model, the class-version
and schema-map registries, the table-schema services, the lock base and a few
helpers.  This package, together with the ``orvane_data`` namespace portion
next to it, is a small plain-Python version of exactly those pieces, so that
the storage layer can be loaded, driven and tested without the full framework.
"""
