# vorna_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [GRPC_THREADS] [DATA_PATH]
#                [UNITS_APART] [OWN_NETWORK GTEST-FILTER])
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
#
# DATA_PATH marks an executable that moves data itself (the engine's rig): it
# compiles at the data path's level (vorna_data_path_code), without the tests'
# precompiled header, which is made at the tests' -O0.
#
# UNITS_APART marks an executable about what the compiler and the linker
# make of objects that several units define (inline constants): its sources
# compile one by one and link in the order given, without the precompiled
# header. In the sanitizer build they compile at -O1 with the
# undefined-behaviour checks recoverable, as clang's -fsanitize=undefined has
# them by default (the tests run with halt_on_error, so a finding still stops
# them): that is where clang folds one end of a constant over a literal to
# its own unit's copy of the literal and takes the other from the object the
# linker kept.
#
# OWN_NETWORK names the tests (a GoogleTest filter, "Suite.*") whose server
# takes the console's fixed port: each runs in a network namespace of its own
# (tests/support/own_network.sh), so that whatever holds that port on the
# machine, or another test's server, is not in its way. Where no namespace can
# be made they are skipped and say why.
function(vorna_add_test name)
  cmake_parse_arguments(ARG "GRPC_THREADS;DATA_PATH;UNITS_APART" "OWN_NETWORK" "SOURCES;LIBS" ${ARGN})
  if(VORNA_TSAN AND ARG_GRPC_THREADS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorna_test_support GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${VORNA_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${VORNA_UNITY_BATCH_SIZE})
  if(ARG_UNITS_APART)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    if(VORNA_SANITIZE)
      target_compile_options(${name} PRIVATE
        $<$<COMPILE_LANGUAGE:C,CXX>:-O1;-fsanitize-recover=undefined>)
    endif()
  elseif(ARG_DATA_PATH)
    vorna_data_path_code(${name})
  else()
    vorna_use_pch(vorna_pch_test ${name})
  endif()
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(NOT ARG_OWN_NETWORK)
    gtest_discover_tests(${name} ${discovery} PROPERTIES TIMEOUT 300)
    return()
  endif()
  gtest_discover_tests(${name} ${discovery} TEST_FILTER "-${ARG_OWN_NETWORK}"
                       PROPERTIES TIMEOUT 300)
  # A discovery takes the target's launcher (CROSSCOMPILING_EMULATOR) as it is
  # when declared: set here, it reaches the filter's tests alone.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/own_network.sh)
  gtest_discover_tests(${name} ${discovery} TEST_FILTER "${ARG_OWN_NETWORK}"
                       PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()

# vorna_data_path_code(target...): the targets compile at the data path's
# optimisation level in the sanitizer builds (VORNA_DATA_PATH_OPT). Targets
# sharing a precompiled header must all be, with the header's own target.
function(vorna_data_path_code)
  foreach(target IN LISTS ARGN)
    if(VORNA_DATA_PATH_OPT AND TARGET ${target})
      target_compile_options(${target} PRIVATE ${VORNA_DATA_PATH_OPT})
    endif()
  endforeach()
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

# Precompiled headers (VORNA_PCH). A few library headers are most of what a
# unit parses: the logging and formatting templates, the generated API
# messages (tens of thousands of lines), the test framework. Each set of them
# is parsed once per build folder into a precompiled header that every target
# compiled with the same flags reuses. The header is made with the build
# folder's own flags, so the sanitizer builds get theirs.
#
# vorna_pch(NAME HEADERS <h1> <h2> LIBS lib1 lib2): NAME makes the
# precompiled header of HEADERS, with the compile flags that linking LIBS
# gives; a target reusing it must get exactly those flags (clang refuses a
# header made with other macros or language options, gcc parses the text).
function(vorna_pch name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  if(NOT VORNA_PCH)
    return()
  endif()
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "")
  add_library(${name} OBJECT ${anchor})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# vorna_use_pch(NAME target...): the targets (those that exist) compile with
# NAME's precompiled header.
function(vorna_use_pch name)
  if(NOT VORNA_PCH)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM ${name})
    endif()
  endforeach()
endfunction()
