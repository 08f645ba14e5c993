# The warnings every target of ours compiles with; VELNA_WERROR makes them errors (as CI builds).
add_library(velna_options INTERFACE)
target_compile_options(velna_options INTERFACE
  -Wall -Wextra -Wpedantic
  -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-align
  -Wnull-dereference -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wformat=2)
if(VELNA_WERROR)
  target_compile_options(velna_options INTERFACE -Werror)
endif()
