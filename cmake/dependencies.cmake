# Every third-party package comes from Debian (installed by scripts/install-deps); nothing is
# downloaded at configure or build time. Imported targets put their headers on the system include
# path, so their warnings stay out of our -Wall -Wextra build.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(EXPAT REQUIRED)
find_package(ODBC REQUIRED)
find_package(Boost REQUIRED)
# Stack traces named from debugging information (libboost-stacktrace1.74-dev).
find_package(boost_stacktrace_backtrace REQUIRED CONFIG)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
include(GoogleTest)
# The service binary's allocator (PORTIX_ALLOCATOR): libjemalloc-dev or libmimalloc-dev. A host
# without it is told how to build all the same.
if(PORTIX_ALLOCATOR STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
  if(NOT JEMALLOC_FOUND)
    message(FATAL_ERROR "jemalloc, the service binary's allocator, was not found (pkg-config "
      "module jemalloc; Debian: apt-get install libjemalloc-dev, or scripts/install-deps). To "
      "build without it, configure with -DPORTIX_ALLOCATOR=libc (the C library's allocator, "
      "whose resident memory keeps rising under a mixed load: see docs/operations.md#memory) "
      "or -DPORTIX_ALLOCATOR=mimalloc.")
  endif()
elseif(PORTIX_ALLOCATOR STREQUAL "mimalloc")
  find_package(mimalloc CONFIG)
  if(NOT mimalloc_FOUND)
    message(FATAL_ERROR "mimalloc, chosen with -DPORTIX_ALLOCATOR=mimalloc, was not found "
      "(Debian: apt-get install libmimalloc-dev). Configure with -DPORTIX_ALLOCATOR=jemalloc "
      "(the default) or -DPORTIX_ALLOCATOR=libc instead.")
  endif()
endif()
