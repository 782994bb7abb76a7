# The engine's modules (engine/CMakeLists.txt).
#
# quenlo_module(<name> <folder> [USES <module>...]) builds the library
# quenlo_<name> from the sources of engine/src/<folder> (tests and fuzz targets
# left out) and links it to the modules it uses. A module may use only modules
# declared before it, so the graph has no cycle; and the configuration stops
# when a source or header of the module includes an engine header outside the
# modules it uses, directly or through the modules they use.
function(quenlo_module name dir)
  cmake_parse_arguments(M "" "" "USES" ${ARGN})
  set(src_root ${CMAKE_CURRENT_SOURCE_DIR}/src)
  vantrel_collect_sources(srcs ${src_root}/${dir})
  add_library(quenlo_${name} STATIC ${srcs})
  target_link_libraries(quenlo_${name} PUBLIC quenlo_base)

  set(reach ${dir})
  foreach(used ${M_USES})
    if(NOT TARGET quenlo_${used})
      message(FATAL_ERROR "module ${name} uses ${used}, which is not declared before it")
    endif()
    target_link_libraries(quenlo_${name} PUBLIC quenlo_${used})
    get_property(used_reach GLOBAL PROPERTY QUENLO_REACH_${used})
    list(APPEND reach ${used_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY QUENLO_REACH_${name} ${reach})

  # Every engine header a module includes belongs to its reach: a header of a
  # module it does not use, or of the folders compiled into quenlo above all
  # modules, is refused.
  file(GLOB_RECURSE own CONFIGURE_DEPENDS ${src_root}/${dir}/*.cpp ${src_root}/${dir}/*.hpp)
  list(FILTER own EXCLUDE REGEX "(_test|_itest|_fuzz)\\.cpp$|/testing/|/test_[^/]*\\.hpp$")
  foreach(file ${own})
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      string(REGEX MATCH "^(broker/[^/]+|[^/]+)/" folder "${header}")
      string(REGEX REPLACE "/$" "" folder "${folder}")
      # A module may be a folder inside another folder (broker/client_handler/turns).
      foreach(r ${reach})
        if(header MATCHES "^${r}/")
          set(folder "")
        endif()
      endforeach()
      if(folder AND NOT folder IN_LIST reach)
        message(FATAL_ERROR "${file} includes ${header}, but module ${name} does not use the module of ${folder}")
      endif()
    endforeach()
  endforeach()

  set_property(GLOBAL APPEND PROPERTY QUENLO_MODULES ${name})
  set_property(GLOBAL APPEND PROPERTY QUENLO_MODULE_DIRS ${dir})
endfunction()
