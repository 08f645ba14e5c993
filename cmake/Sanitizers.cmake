# The instrumented builds: AddressSanitizer with UndefinedBehaviorSanitizer (CI), ThreadSanitizer
# (scripts/tsan-test) and libFuzzer (scripts/fuzz).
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
