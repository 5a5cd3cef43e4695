// A test's own variables are not the program's.
auto only_in_tests = env.get("TIDEWELL_ONLY_IN_TESTS");
