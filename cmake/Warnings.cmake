# The warnings every target of ours compiles with; VELNA_WERROR makes them errors (as CI builds). Three
# of them are g++'s own; clang (the fuzz build) does without them.
set(VELNA_GNU_ONLY $<CXX_COMPILER_ID:GNU>)
add_library(velna_options INTERFACE)
target_compile_options(velna_options INTERFACE
  -Wall -Wextra -Wpedantic
  -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-align
  -Wnull-dereference $<${VELNA_GNU_ONLY}:-Wduplicated-cond> $<${VELNA_GNU_ONLY}:-Wduplicated-branches>
  $<${VELNA_GNU_ONLY}:-Wlogical-op> -Wformat=2)
if(VELNA_WERROR)
  target_compile_options(velna_options INTERFACE -Werror)
endif()

# -Wnull-dereference works only where the optimizer deletes null checks (not in Debug). There, in code
# over Boost.Asio and CLI11, it fires on their code inlined into ours (io_context's executor comparison
# and scheduler, std::string moves in CLI11's split), which no change of ours can avoid. The sources that
# use them set these options, which follow the targets' warnings on the command line.
set(VELNA_NO_LIBRARY_NULL_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-null-dereference>)
