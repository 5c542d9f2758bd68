# The compilers' launcher: ccache where installed, and, on Linux where
# transparent huge pages are given on request ("madvise", Debian's default),
# the compilers' heaps on huge pages. A unit of ours makes g++ touch 0.5-2 GB
# in 4 KiB pages, and much of its time goes to page faults and TLB misses:
# on huge pages the main g++ build took 27 % less CPU time and the whole test
# command 16 % less (cold, side by side on this project's 8-core VM;
# docs/build_cost.md).
# Two settings, as the compilers' memory comes from two places: glibc's malloc
# asks for huge pages for its heap when told to by a tunable, and a small
# preloaded library (compiler_hugepages.c, built here with the C compiler)
# advises the large mappings g++ makes for its garbage-collected memory. Only
# the compile commands carry them: links, tests and the programs built run
# as they would without. Off by default: it replaces a user's own LD_PRELOAD
# for compiles and is one more thing to know about when a compile misbehaves;
# CI, where only the build's cost matters, turns it on (.ci/run).
option(NOLU_COMPILER_HUGEPAGES "Compilers' heaps on transparent huge pages where the kernel gives them on request" OFF)

find_program(CCACHE_PROGRAM ccache)
set(nolu_launcher)
if(NOLU_COMPILER_HUGEPAGES AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux"
   AND EXISTS /sys/kernel/mm/transparent_hugepage/enabled)
  file(READ /sys/kernel/mm/transparent_hugepage/enabled nolu_thp_mode)
  # "always" gives them unasked; "never" not at all.
  if(nolu_thp_mode MATCHES "\\[madvise\\]")
    find_program(NOLU_ENV_PROGRAM env)
    set(nolu_hugepages_lib ${CMAKE_BINARY_DIR}/nolu_compiler_hugepages.so)
    set(nolu_hugepages_src ${CMAKE_CURRENT_LIST_DIR}/compiler_hugepages.c)
    set(nolu_hugepages_err "")
    # Built without the project's flags (a sanitizer build's must not reach a
    # library loaded into the compiler), under another name and then renamed,
    # so a compile running meanwhile never loads half a file.
    if("${nolu_hugepages_src}" IS_NEWER_THAN "${nolu_hugepages_lib}")
      execute_process(
        COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${nolu_hugepages_lib}.new ${nolu_hugepages_src} -ldl
        RESULT_VARIABLE nolu_hugepages_rc ERROR_VARIABLE nolu_hugepages_err OUTPUT_QUIET)
      if(nolu_hugepages_rc EQUAL 0)
        file(RENAME ${nolu_hugepages_lib}.new ${nolu_hugepages_lib})
      endif()
    endif()
    set(nolu_hugepages_env LD_PRELOAD=${nolu_hugepages_lib} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
    # The compiler must run with them without a word (a library the loader
    # cannot load would be named on every compile).
    if(EXISTS ${nolu_hugepages_lib} AND NOLU_ENV_PROGRAM)
      execute_process(COMMAND ${NOLU_ENV_PROGRAM} ${nolu_hugepages_env} ${CMAKE_CXX_COMPILER} --version
                      RESULT_VARIABLE nolu_hugepages_rc ERROR_VARIABLE nolu_hugepages_err OUTPUT_QUIET)
      if(nolu_hugepages_rc EQUAL 0 AND nolu_hugepages_err STREQUAL "")
        set(nolu_launcher ${NOLU_ENV_PROGRAM} ${nolu_hugepages_env})
      endif()
    endif()
    if(NOT nolu_launcher)
      message(STATUS "Compilers' huge pages: not used ${nolu_hugepages_err}")
    endif()
  endif()
endif()
if(CCACHE_PROGRAM)
  list(APPEND nolu_launcher ${CCACHE_PROGRAM})
endif()
if(nolu_launcher)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${nolu_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${nolu_launcher})
endif()
