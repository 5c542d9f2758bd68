# Conflict rendering: materialize_conflict on 1 MiB and 16 MiB sides and on
# a three-line repetitive file, beside a line-split-and-copy floor and
# `git merge-file` on the same bytes.
nolu_benchmark(conflict SOURCES ${CMAKE_CURRENT_LIST_DIR}/conflict_bench.cpp DEPS nolu_conflict)
