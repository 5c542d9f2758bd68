# Conflict rendering: N-way term sets, checked against the merge's
# identities (one side alone, equal sides, one side equal to the base) and
# the line diff's common-subsequence property.
nolu_fuzzer(conflict SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_conflict.cpp DEPS nolu_conflict)
