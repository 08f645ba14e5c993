# Adds one test executable made of every source below a folder of tests/, its tests labelled
# (`unit` for the quick ones, `e2e` for those that start the real program), so that `ctest -L`
# picks a kind; each test is ended after VELNA_TEST_TIMEOUT seconds. PROPERTIES are further test
# properties for every test of the executable:
#   velna_add_test_folder(<name> <folder> LABEL <label> LIBRARIES <library>... [PROPERTIES <property>...])
function(velna_add_test_folder name folder)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "LABEL" "LIBRARIES;PROPERTIES")
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  # Tests drive the servers and the program through Boost.Asio and CLI11.
  set_source_files_properties(${_sources} PROPERTIES COMPILE_OPTIONS ${VELNA_NO_LIBRARY_NULL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${_arg_LIBRARIES} velna_test_support GTest::gmock GTest::gtest_main velna_options)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${VELNA_TEST_TIMEOUT} LABELS ${_arg_LABEL}
    ${_arg_PROPERTIES})
endfunction()
