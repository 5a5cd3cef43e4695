// Carries the shared precompiled header that every library and test reuses.
