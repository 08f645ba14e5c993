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
  # Boost.Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model; the
  # warning comes from the library's headers in every layer that links the HTTP layer, so it stays a
  # warning there.
  target_compile_options(velna_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-error=tsan)
  target_link_options(velna_options INTERFACE -fsanitize=thread)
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
