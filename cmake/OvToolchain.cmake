# Compiler launcher, linker, optimisation levels, warnings and sanitizers shared by every
# target of ours.

option(OV_USE_CCACHE "Compile through ccache" ON)
option(OV_USE_MOLD "Link with mold" ON)

if(OV_USE_CCACHE)
  find_program(OV_CCACHE ccache)
  if(OV_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${OV_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${OV_CCACHE})
  endif()
endif()

if(OV_USE_MOLD)
  find_program(OV_MOLD mold)
  if(OV_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Optimisation: the libraries and programs that the evaluation runs and the benchmarks measure
# build at -O2 (CMake's Release default, -O3, costs more compile time; the benchmarks showed
# no gain). The test programs' own sources build at OV_TEST_OPTIMIZATION, -O0 unless set: the
# code they test is in the optimised libraries, their own code is mostly GoogleTest and JSON
# templates, and the suite runs as fast as at -O1 for a fifth less compile time.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(OV_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation flag of the test programs' own sources")

# Our own code builds without warnings; third-party sources get their own flags. __FILE__
# (GoogleTest's failure lines) names files relative to the checkout, so no object holds the
# checkout's folder and ccache reuses objects built in another folder.
set(OV_CXX_OPTIONS -Wall -Wextra -Wno-missing-field-initializers -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# A sanitizer build (make test-sanitize): AddressSanitizer and UndefinedBehaviorSanitizer on
# every target of ours, stopping at the first report. Third-party sources (QuickJS, BLAKE3)
# are compiled without them: their reports are not ours to fix.
option(OV_SANITIZE "Build our code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(OV_SANITIZE)
  list(APPEND OV_CXX_OPTIONS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

option(OV_UNITY_BUILD "Compile each target of ours in batches (unity build)" ON)
set(OV_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")
if(OV_UNITY_BUILD)
  # In a batch each .cpp is an included file, and GCC then warns about a class of the file
  # that holds a type of the file's anonymous namespace, as it would in a header. Here the
  # class is as private to its .cpp as the type is.
  list(APPEND OV_CXX_OPTIONS -Wno-subobject-linkage)
endif()
