# Included by CTest after the discovered test lists.
foreach(t IN LISTS libini_double_tests_TESTS libini_concurrency_tests_TESTS)
  set_tests_properties("${t}" PROPERTIES LABELS "libini;tsan")
endforeach()
