# velmora.db._tessaly — build, test and demo.
PYTHON      := /usr/bin/python3
BUILD_DIR   ?= build
BUILD_TYPE  ?= RelWithDebInfo
DEB_PACKAGES := cmake g++ make pybind11-dev python3-dev python3-sqlalchemy python3-pytest \
                python3-openpyxl python3-pymysql mariadb-server

.PHONY: deps build test test-sqlite test-mariadb test-sanitized demo bench clean

# Installs only the Debian packages that are missing.
deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython_EXECUTABLE=$(PYTHON) \
	    $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD_DIR) -j$$(nproc)

test: build
	$(MAKE) --no-print-directory test-sqlite
	$(MAKE) --no-print-directory test-mariadb
	$(MAKE) --no-print-directory test-sanitized

test-sqlite:
	@echo "== tests on SQLite"
	$(PYTHON) -m pytest -q tests

test-mariadb:
	@echo "== tests on MariaDB"
	tools/with-mariadb.sh $(PYTHON) -m pytest -q tests

# The whole suite once more, on SQLite, against a debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer; the first report stops it.
test-sanitized: deps
	@echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake -S . -B build-sanitized -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=ON \
	    -DPython_EXECUTABLE=$(PYTHON) >/dev/null
	cmake --build build-sanitized -j$$(nproc)
	tools/with-sanitizers.sh $(PYTHON) -m pytest -q -p no:cacheprovider tests

demo: build
	$(PYTHON) examples/demo.py

# BENCH_ARGS: options of bench/run.py, e.g. --quick for a short smoke run.
# The release build is staged in build-release/, apart from the module that
# the tests import; a private MariaDB server runs beside it for the sequence figure.
bench: deps
	$(MAKE) --no-print-directory build BUILD_DIR=build-release BUILD_TYPE=Release \
	    CMAKE_ARGS=-DTESSALY_STAGED=ON
	TESSALY_PACKAGE_ROOT=$(CURDIR)/build-release/stage \
	    tools/with-mariadb.sh $(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build build-release build-sanitized velmora/db/_tessaly*.so
