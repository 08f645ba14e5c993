# Every dependency comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Every log call carries its source location; trace and debug calls are compiled in.
set_property(TARGET spdlog::spdlog APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)
find_package(CLI11 REQUIRED)
# Debian's libzip CMake package insists on its command-line tools; pkg-config needs only the library.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The CUDA toolkit is no Debian package: libvelna-cuda and its tests are built only where it is installed.
find_package(CUDAToolkit QUIET)
if(TARGET CUDA::cuda_driver)
  set(VELNA_WITH_CUDA ON)
  message(STATUS "CUDA toolkit ${CUDAToolkit_VERSION} found: building libvelna-cuda")
else()
  set(VELNA_WITH_CUDA OFF)
  message(STATUS "CUDA toolkit not found: libvelna-cuda and its tests are not built")
endif()
if(VELNA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELNA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Stacktrace through GCC's libbacktrace: function names and file:line.
# GCC installs libbacktrace beside its own runtime; the compiler names that folder (clang++ answers
# with the GCC installation it uses).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE VELNA_BACKTRACE_ARCHIVE OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(VELNA_BACKTRACE_HINT ${VELNA_BACKTRACE_ARCHIVE} DIRECTORY)
find_library(BACKTRACE_LIBRARY backtrace PATHS ${VELNA_BACKTRACE_HINT} REQUIRED)
add_library(velna_stacktrace INTERFACE)
target_compile_definitions(velna_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(velna_stacktrace INTERFACE Boost::headers ${BACKTRACE_LIBRARY} ${CMAKE_DL_LIBS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # backtrace.h lies among GCC's own headers, which only g++ searches.
  get_filename_component(BACKTRACE_LIBRARY_DIR ${BACKTRACE_LIBRARY} DIRECTORY)
  find_path(BACKTRACE_INCLUDE_DIR backtrace.h PATHS ${BACKTRACE_LIBRARY_DIR}/include NO_DEFAULT_PATH REQUIRED)
  target_include_directories(velna_stacktrace SYSTEM INTERFACE ${BACKTRACE_INCLUDE_DIR})
endif()
