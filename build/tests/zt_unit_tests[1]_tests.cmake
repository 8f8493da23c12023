add_test([=[Smoke.ReplacesInOneFileInProcess]=]  /work/main/build/tests/zt_unit_tests [==[--gtest_filter=Smoke.ReplacesInOneFileInProcess]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Smoke.ReplacesInOneFileInProcess]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/tests SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==] TIMEOUT 300)
set(  zt_unit_tests_TESTS Smoke.ReplacesInOneFileInProcess)
