add_library(velna_options INTERFACE)
target_compile_options(velna_options INTERFACE -Wall -Wextra)
if(VELNA_WERROR)
  target_compile_options(velna_options INTERFACE -Werror)
endif()
if(VELNA_SANITIZE)
  target_compile_options(velna_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velna_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELNA_TSAN)
  # GCC warns that it cannot instrument atomic_thread_fence, which Boost.Asio uses in the HTTP layer
  # that the service objects' tests link; the layers under test do not use fences.
  target_compile_options(velna_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(velna_options INTERFACE -fsanitize=thread)
endif()

if(VELNA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELNA_FUZZ needs clang (scripts/fuzz)")
  endif()
  # libstdc++ 12 declares std::expected only for a concepts level that clang 16 supports but does not
  # report.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds one test executable made of every source below a folder of tests/.
function(velna_add_test_folder name folder)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARGN} velna_test_support GTest::gmock GTest::gtest_main velna_options)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
