# The simulator's layers. Each layer is a static library pcisim_<layer> that links only the
# layers below it:
#
#   base -> platform -> images -> session -> tools
#
# A header is reachable only through the include root of the layer that lists it
# (build/layers/<layer>/sim/...): a symbolic link per listed header, made at configure time.
# The source tree itself is not on any layer's include path, so a layer including a header of
# a layer above it (or a header no layer lists) fails to compile with "file not found".
# Includes are always spelled "sim/<folder>/<File>.h"; a bare "File.h" would be found beside
# the including file and bypass the check.

set(PCISIM_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
# Links of a previous configure may name headers that moved to another layer.
file(REMOVE_RECURSE ${PCISIM_LAYER_ROOT})
set_property(GLOBAL PROPERTY PCISIM_LISTED_FILES "")

# pcisim_layer(<layer> [DEPENDS <lower layers>] [LIBRARIES <outside libraries>])
function(pcisim_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;LIBRARIES")
  set(target pcisim_${layer})
  add_library(${target} STATIC)
  file(MAKE_DIRECTORY ${PCISIM_LAYER_ROOT}/${layer})
  target_include_directories(${target} PUBLIC ${PCISIM_LAYER_ROOT}/${layer})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  set(deps)
  foreach(dep IN LISTS arg_DEPENDS)
    list(APPEND deps pcisim_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps} ${arg_LIBRARIES})
endfunction()

# pcisim_layer_sources(<layer> <files relative to the calling folder>...)
# Compiles the .cpp files into the layer and makes the .h files includable from it and above.
function(pcisim_layer_sources layer)
  if(NOT TARGET pcisim_${layer})
    message(FATAL_ERROR "pcisim_layer_sources: no layer '${layer}' (list in ${CMAKE_CURRENT_LIST_FILE})")
  endif()
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE} lists ${file}, which does not exist")
    endif()
    set_property(GLOBAL APPEND PROPERTY PCISIM_LISTED_FILES ${path})
    if(path MATCHES "\\.h$")
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      get_filename_component(dir ${PCISIM_LAYER_ROOT}/${layer}/${rel} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${path} ${PCISIM_LAYER_ROOT}/${layer}/${rel} SYMBOLIC)
    endif()
    target_sources(pcisim_${layer} PRIVATE ${path})
  endforeach()
endfunction()

# pcisim_listed(<files relative to the calling folder>...): files compiled by some other
# target (tests, tools), recorded for pcisim_check_listed.
function(pcisim_listed)
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE} lists ${file}, which does not exist")
    endif()
    set_property(GLOBAL APPEND PROPERTY PCISIM_LISTED_FILES ${path})
  endforeach()
endfunction()

# pcisim_check_listed(<folders>...): every .cpp and .h under the folders is in some list, so a
# file added (or merged in) without its list entry stops the configure instead of being
# silently left out of the build.
function(pcisim_check_listed)
  get_property(listed GLOBAL PROPERTY PCISIM_LISTED_FILES)
  set(missing)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE found ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    foreach(path IN LISTS found)
      if(NOT path IN_LIST listed)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
        list(APPEND missing ${rel})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "files in no source list (add each to its folder's CMakeLists.txt):\n  ${text}")
  endif()
endfunction()
