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

# Boost.Stacktrace takes the traces (through the unwinder); the service names their frames itself, from
# the symbol tables (service/base/symbol_names.hpp). Boost's own naming is left at its default, the
# loader's dynamic symbols: no backend that reads the debug information is linked, as that one keeps
# tens of megabytes for the rest of the run.
add_library(velna_stacktrace INTERFACE)
target_link_libraries(velna_stacktrace INTERFACE Boost::headers ${CMAKE_DL_LIBS})
