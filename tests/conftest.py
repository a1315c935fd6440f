"""Loaded before the conftest.py of each folder of tests, and before any
test module imports the support package (tests/lib/dbstress_testing, on the
import path by pyproject.toml): its assertions explain their failures as
the tests' own do."""

import pytest

pytest.register_assert_rewrite("dbstress_testing")
