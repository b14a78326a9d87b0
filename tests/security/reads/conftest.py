"""The hostile cases that only read share one harsher sample per module."""

import pytest

from security.recording import Recorder
from velmora.db._tessaly import Tessaly


@pytest.fixture(scope="module")
def recorder(shared):
    return Recorder(shared.db)


@pytest.fixture
def tessaly(recorder):
    return Tessaly(recorder)
