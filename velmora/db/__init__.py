"""Data access: the host database handle and its helper modules."""
