# corvan_layer(<target> HEADERS <header...>)
#
# Gives a layer's library an include folder of its own that holds only the
# headers listed (links to them, under their paths below src/). A file then
# finds the headers of its own layer and of the layers its library links, and
# no others: an include that goes the wrong way does not compile.
function(corvan_layer target)
  cmake_parse_arguments(LAYER "" "" "HEADERS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS LAYER_HEADERS)
    get_filename_component(dir ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
