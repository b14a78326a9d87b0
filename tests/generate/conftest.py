"""Fixtures of the model-generation tests: the item tables, a Tessaly over
them and a model over items."""

import pytest

import builders
from item_tables import create_items
from velmora.db._tessaly import Tessaly


@pytest.fixture
def tables(db):
    create_items(db)
    return db


@pytest.fixture
def tessaly(tables):
    return Tessaly(tables)


@pytest.fixture
def model(tables):
    """Model "item" over items (alias "i"), no column list, no joins."""
    builders.add_model(tables, "item", "items", alias="i")
    return "item"
