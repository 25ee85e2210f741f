# These tests run in the Python 2.7 interpreter under unittest (registered with CTest), not
# under Python 3's pytest: keep a pytest run over tests/ from collecting them.
collect_ignore_glob = ["test_*.py", "zintra_support.py"]
