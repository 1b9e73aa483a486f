# One library per part, each seeing only the headers of the parts it builds on.
#
#   add_library(mossgate_tunnel STATIC ...)
#   mossgate_layer(mossgate_tunnel PATHS client/tunnel)
#   target_link_libraries(mossgate_tunnel PUBLIC mossgate_platform mossgate_client_shared)
#
# A library's headers are reached through a folder of links made for it in the build tree
# (build/layers/<target>/client/tunnel -> src/client/tunnel), which it publishes as its
# include folder; src/ itself is never an include folder. A part therefore finds its own
# headers and, through what it links, those of the parts below it, and an include against
# the arrows (tunnel including an agent header, say) fails to build.
function(mossgate_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "PATHS")
  set(root "${CMAKE_BINARY_DIR}/layers/${target}")
  foreach(path IN LISTS ARG_PATHS)
    set(link "${root}/${path}")
    get_filename_component(parent "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${path}" "${link}" SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
