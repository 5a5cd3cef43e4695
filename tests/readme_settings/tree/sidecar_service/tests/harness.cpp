// Reads one environment variable through env into a namespace-scope variable.
auto harness = env("TARVIK_ONLY_IN_A_HARNESS");
