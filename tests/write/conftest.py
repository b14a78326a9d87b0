"""Fixtures of the write tests: the sample database, a user whose record
writes are bound by a row-level condition, and a model whose properties
exercise every completion rule."""

import pytest

import builders
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict
from write_support import build_tickets


@pytest.fixture
def tessaly(sample):
    return Tessaly(sample.db)


@pytest.fixture
def carol(sample):
    """User 3 of org2, role "regional" (added to sample.roles): every
    operation on "order", and on the table "orders" only the rows of her own
    organisation."""
    db = sample.db
    role = builders.add_role(db, "regional")
    builders.add_user_role(db, 3, role)
    builders.grant_funcs(db, role, "order", "model", builders.ALL_OPS)
    builders.grant_data(db, role, "orders", cond=sample.bob_cond)
    sample.roles["regional"] = role
    return Dict(id=3, orgId="org2", name="carol")


@pytest.fixture
def tickets(sample):
    build_tickets(sample.db, sample.roles["manager"])
    return "ticket"
