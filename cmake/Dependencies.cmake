# Every dependency comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
# Debian's libzip CMake package insists on its command-line tools; pkg-config needs only the library.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(VELNA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELNA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Stacktrace through GCC's libbacktrace: function names and file:line.
find_library(BACKTRACE_LIBRARY backtrace
  PATHS /usr/lib/gcc/x86_64-linux-gnu/${CMAKE_CXX_COMPILER_VERSION_MAJOR}
        /usr/lib/gcc/x86_64-linux-gnu/12
  REQUIRED)
add_library(velna_stacktrace INTERFACE)
target_compile_definitions(velna_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(velna_stacktrace INTERFACE Boost::headers ${BACKTRACE_LIBRARY} ${CMAKE_DL_LIBS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # backtrace.h lies among GCC's own headers, which only g++ searches.
  get_filename_component(BACKTRACE_LIBRARY_DIR ${BACKTRACE_LIBRARY} DIRECTORY)
  find_path(BACKTRACE_INCLUDE_DIR backtrace.h PATHS ${BACKTRACE_LIBRARY_DIR}/include NO_DEFAULT_PATH REQUIRED)
  target_include_directories(velna_stacktrace SYSTEM INTERFACE ${BACKTRACE_INCLUDE_DIR})
endif()
