# Layers that the build enforces. Every library compiles against an include root of its own, under
# the build folder, that holds symbolic links to its own folders and files only; it sees the headers
# of the libraries it links, and nothing else. A header of a higher layer is therefore not found, and
# its include fails to compile. Sources keep their includes from the project root
# ("service/hal/...").
set(VELNA_LAYER_ROOTS ${PROJECT_BINARY_DIR}/layers)
# Links left by an earlier configuration would let a file that moved stay visible to its old layer.
file(REMOVE_RECURSE ${VELNA_LAYER_ROOTS})

# velna_include_root(<name> <paths>...): makes the include root <name> under the build folder, which
# shows the given folders and files (relative to the project root) and nothing else, and returns its
# path in VELNA_INCLUDE_ROOT.
function(velna_include_root name)
  set(root ${VELNA_LAYER_ROOTS}/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(path IN LISTS ARGN)
    cmake_path(GET path PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  set(VELNA_INCLUDE_ROOT ${root} PARENT_SCOPE)
endfunction()

# velna_layer(<target> [ROOT <paths>...] [SOURCES <files>...] [LINKS <targets>...])
# ROOT: folders and files, relative to the project root, that the layer's include root shows.
# A layer without sources is an INTERFACE library.
function(velna_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ROOT;SOURCES;LINKS")
  velna_include_root(${target} ${arg_ROOT})
  set(root ${VELNA_INCLUDE_ROOT})
  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${arg_LINKS} PRIVATE velna_options)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${arg_LINKS})
  endif()
endfunction()

# The .cpp files below a folder of the project root, recursively.
function(velna_sources out folder)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
