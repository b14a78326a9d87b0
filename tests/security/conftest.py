"""Fixtures of the hostile-input suite: the shared sample, made harsher, behind
a handle that keeps every statement that reaches the database."""

import pytest

import builders
from security import sqlcheck
from security.recording import Recorder
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict


def harden(sample):
    """The sample, with a third user and a searchable, exported note.

    carol (id 3, org2) holds every operation on "order" under the row-level
    condition on her organisation, for the model (searches) and for its table
    (reads by id and writes). bob's hidden `note` is searched, filtered,
    ordered and exported for everyone who sees it.
    """
    db = sample.db
    db.execute("update _prop set " + ", ".join(
        "%s = 1" % db.escape(flag) for flag in
        ("searchEnabled", "filterEnabled", "orderEnabled", "exportEnabled"))
        + " where model = 'order' and name = 'note'")
    carol = Dict(id=3, orgId="org2", name="carol")
    editor = sample.roles["editor"] = builders.add_role(db, "editor")
    builders.add_user_role(db, carol.id, editor)
    builders.grant_funcs(db, editor, "order", "model", builders.ALL_OPS)
    builders.grant_data(db, editor, "order", cond=sample.bob_cond)
    builders.grant_data(db, editor, "orders", cond=sample.bob_cond)
    sample.carol = carol
    sample.names = sqlcheck.names_of(db)
    return sample


@pytest.fixture
def harsh(sample):
    """The harsher sample, for a test that writes."""
    return harden(sample)


@pytest.fixture(scope="module")
def shared(module_db):
    """The harsher sample, shared by the tests of a module that only read."""
    return harden(builders.build_sample(module_db))


@pytest.fixture
def recorder(harsh):
    return Recorder(harsh.db)


@pytest.fixture
def tessaly(recorder):
    return Tessaly(recorder)
