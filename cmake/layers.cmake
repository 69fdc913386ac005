# One static library per folder of src/, and the rule that keeps the layers one-way.
#
# mw_layer(<folder> DEPS <targets>...) builds src/<folder>/*.cc (main.cc aside) into
# mw_<folder>. The folder's headers are reachable only through an include root of the
# library's own, <build>/layers/<folder>, which holds one link, <folder> -> src/<folder>.
# That root is passed on to the libraries that link mw_<folder>, and to nothing else,
# so `#include "<folder>/x.h"` compiles only in the folder itself and in the layers that
# link it: an include that runs the wrong way fails with "No such file or directory".
#
# With MW_CHECK_HEADERS every header is also compiled on its own through the same
# include path, so a header that no source of its folder includes is held to the same
# order, and every header is known to stand alone.
function(mw_layer folder)
  cmake_parse_arguments(LAYER "" "" "DEPS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cc)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cc$")
  add_library(mw_${folder} STATIC ${sources})
  target_include_directories(mw_${folder} PUBLIC ${root})
  target_link_libraries(mw_${folder} PUBLIC ${LAYER_DEPS})

  if(MW_CHECK_HEADERS)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
    set(checks)
    foreach(header ${headers})
      string(MAKE_C_IDENTIFIER ${header} id)
      set(check ${CMAKE_BINARY_DIR}/header_checks/${id}.cc)
      # Included twice: the second include also proves the include guard.
      file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
      list(APPEND checks ${check})
    endforeach()
    if(checks)
      # The library's own include path: its root and what its layers below pass on.
      add_library(mw_${folder}_header_check OBJECT ${checks})
      target_include_directories(mw_${folder}_header_check PRIVATE ${root})
      target_link_libraries(mw_${folder}_header_check PRIVATE ${LAYER_DEPS})
    endif()
  endif()
endfunction()
