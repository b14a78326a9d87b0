"""The private MariaDB server of tools/with-mariadb.sh keeps everything it
writes, temporary tables included, inside its own throw-away directory: a
server that starts removes every `#sql*` file of its temporary directory, so
two servers sharing one would delete each other's temporary tables."""

import os

import pytest
from sqlalchemy.engine import make_url


@pytest.mark.mariadb_only
def test_temporary_files_stay_in_the_servers_own_directory(db):
    own = os.path.dirname(make_url(os.environ["TESSALY_TEST_DB"]).query["unix_socket"])
    tmpdir = db.query_one("select @@tmpdir as d")["d"]
    assert os.path.commonpath([own, tmpdir]) == own != os.path.dirname(own)
    assert os.path.isdir(tmpdir)
