// Never built: every way of reading the environment that the check knows, and the names it must
// not take for reads.
void reads(const Environment& env) {
  auto listed = env.non_empty("TIDEWELL_LISTED");
  auto home = env.get("HOME");
  auto split = text_setting(env,
                            "TARVIK_SPLIT_ACROSS_LINES", "1");
  auto codex = variable("CODEX_HOME");
  auto old = std::getenv("TIDEWELL_BY_GETENV");
  auto system = lookup_env("SOME_SYSTEM_VARIABLE");
  ::unsetenv("TARVIK_ONLY_REMOVED");
  ::setenv("TIDEWELL_ONLY_WRITTEN", "1", 1);
  const char* name = "TIDEWELL_NOT_LOOKED_UP";
}
