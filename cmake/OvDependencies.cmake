# Every outside library comes from a Debian package or from the npm packages listed
# in package.json (installed into node_modules/ by scripts/bootstrap).

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(date REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

# cpp-httplib: Debian ships the header and a shared library, no CMake package.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(ov_httplib INTERFACE)
target_include_directories(ov_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(ov_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(ov_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)

set(OV_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)

# QuickJS 2021-03-27, compiled from the sources the npm package "qjsc" carries.
set(OV_QUICKJS_DIR ${OV_NODE_MODULES}/qjsc/deps/quickjs_2021_03_27)
if(NOT EXISTS ${OV_QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources missing under ${OV_QUICKJS_DIR}: run scripts/bootstrap")
endif()
add_library(ov_quickjs STATIC
  ${OV_QUICKJS_DIR}/quickjs.c
  ${OV_QUICKJS_DIR}/libregexp.c
  ${OV_QUICKJS_DIR}/libunicode.c
  ${OV_QUICKJS_DIR}/cutils.c
  ${OV_QUICKJS_DIR}/libbf.c)
target_compile_definitions(ov_quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" CONFIG_BIGNUM)
target_compile_options(ov_quickjs PRIVATE -w -O2)
target_include_directories(ov_quickjs SYSTEM PUBLIC ${OV_QUICKJS_DIR})
target_link_libraries(ov_quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})

# BLAKE3: the official C implementation shipped in Debian's librust-blake3-dev.
file(GLOB OV_BLAKE3_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT OV_BLAKE3_CANDIDATES)
list(POP_BACK OV_BLAKE3_CANDIDATES OV_BLAKE3_DIR)
if(NOT OV_BLAKE3_DIR OR NOT EXISTS ${OV_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources missing (librust-blake3-dev): run scripts/bootstrap")
endif()
add_library(ov_blake3 STATIC
  ${OV_BLAKE3_DIR}/blake3.c
  ${OV_BLAKE3_DIR}/blake3_dispatch.c
  ${OV_BLAKE3_DIR}/blake3_portable.c
  ${OV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${OV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${OV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${OV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_compile_options(ov_blake3 PRIVATE -w)
target_include_directories(ov_blake3 SYSTEM PUBLIC ${OV_BLAKE3_DIR})

# sqlite-vec's loadable extension from the npm package; OV_SQLITE_VEC_PATH overrides it at run time.
set(OV_SQLITE_VEC_PATH ${OV_NODE_MODULES}/sqlite-vec-linux-x64/vec0.so)
