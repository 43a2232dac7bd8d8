# Included before project(): a new build folder compiles with clang where it
# is installed (scripts/deps installs it). clang builds this code in about
# half the processor time gcc takes, most of it in the generated API headers
# and the templates of the logging and test libraries. A compiler named on
# the command line (-DCMAKE_CXX_COMPILER=g++) or in CC/CXX wins; a configured
# folder keeps the compiler it has.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(VORNA_CLANGXX NAMES clang++ clang++-14)
  if(VORNA_CLANGXX)
    set(CMAKE_CXX_COMPILER ${VORNA_CLANGXX})
  endif()
endif()
if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  find_program(VORNA_CLANG NAMES clang clang-14)
  if(VORNA_CLANG)
    set(CMAKE_C_COMPILER ${VORNA_CLANG})
  endif()
endif()
