add_test([=[Smoke.UsageScreenEndsWithStatusZero]=]  /work/main/build/tests/zt_unit_tests [==[--gtest_filter=Smoke.UsageScreenEndsWithStatusZero]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Smoke.UsageScreenEndsWithStatusZero]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/tests SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
set(  zt_unit_tests_TESTS Smoke.UsageScreenEndsWithStatusZero)
