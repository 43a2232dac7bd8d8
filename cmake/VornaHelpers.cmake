# vorna_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [GRPC_THREADS])
# One GoogleTest executable; its cases are discovered when ctest runs, so a
# sanitizer build needs no extra pass at build time.
#
# Its sources compile as combined units of VORNA_UNITY_BATCH_SIZE files
# (VORNA_UNITY_BUILD): the headers every test file includes are parsed once per
# unit instead of once per file. The files of one executable therefore share
# one namespace: names at file level, also in anonymous namespaces, must be
# unique across the executable, and a file-level `using namespace` reaches
# the files after it in its unit.
#
# GRPC_THREADS marks an executable whose threads run through gRPC (it serves
# or calls over a channel). Debian's gRPC is not built for ThreadSanitizer,
# which would report the library's own synchronisation, so such an
# executable is left out of the ThreadSanitizer build (VORNA_TSAN); every
# other test executable is in it.
function(vorna_add_test name)
  cmake_parse_arguments(ARG "GRPC_THREADS" "" "SOURCES;LIBS" ${ARGN})
  if(VORNA_TSAN AND ARG_GRPC_THREADS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorna_test_support GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${VORNA_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${VORNA_UNITY_BATCH_SIZE})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# vorna_add_bench(NAME SOURCES a.cpp LIBS lib1)
function(vorna_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# vorna_exclude_from_all(DIR): every target defined in DIR and the folders
# below it is built only where another target needs it.
function(vorna_exclude_from_all dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vorna_exclude_from_all(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endforeach()
endfunction()
