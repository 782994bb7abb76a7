# The modules of the engine (engine/CMakeLists.txt) and of the application
# (src/CMakeLists.txt).
#
# quenlo_module(<name> <folder> [USES <module>...]) builds the library
# quenlo_<name> from the sources of engine/src/<folder> (tests and fuzz targets
# left out) and links it to the modules it uses; vantrel_module does the same
# for the application's folders under src/, as vantrel_<name>, on top of the
# whole engine. A module may use only modules declared before it, so the graph
# has no cycle; and the configuration stops when a source or header of the
# module includes a header of its own tree outside the modules it uses,
# directly or through the modules they use. A module declared inside another
# module's folder (broker/client_handler/turns) is declared first and is not
# part of the outer one.
function(quenlo_module name dir)
  vantrel_declare_module(quenlo ${CMAKE_CURRENT_SOURCE_DIR}/src quenlo_base ${name} ${dir} ${ARGN})
endfunction()

function(vantrel_module name dir)
  vantrel_declare_module(vantrel ${CMAKE_CURRENT_SOURCE_DIR} vantrel_app_base ${name} ${dir} ${ARGN})
endfunction()

function(vantrel_declare_module prefix src_root base name dir)
  cmake_parse_arguments(M "" "" "USES" ${ARGN})
  vantrel_collect_sources(srcs ${src_root}/${dir})
  file(GLOB_RECURSE own CONFIGURE_DEPENDS ${src_root}/${dir}/*.cpp ${src_root}/${dir}/*.hpp)
  get_property(claimed GLOBAL PROPERTY ${prefix}_MODULE_DIRS)
  foreach(inner ${claimed})
    if(inner MATCHES "^${dir}/")
      list(FILTER srcs EXCLUDE REGEX "^${src_root}/${inner}/")
      list(FILTER own EXCLUDE REGEX "^${src_root}/${inner}/")
    endif()
  endforeach()
  add_library(${prefix}_${name} STATIC ${srcs})
  target_link_libraries(${prefix}_${name} PUBLIC ${base})

  set(reach ${dir})
  foreach(used ${M_USES})
    if(NOT TARGET ${prefix}_${used})
      message(FATAL_ERROR "module ${name} uses ${used}, which is not declared before it")
    endif()
    target_link_libraries(${prefix}_${name} PUBLIC ${prefix}_${used})
    get_property(used_reach GLOBAL PROPERTY ${prefix}_REACH_${used})
    list(APPEND reach ${used_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY ${prefix}_REACH_${name} ${reach})

  # Every header of the tree that a module includes belongs to its reach: a
  # header of a module it does not use, or of the folders compiled above all
  # modules, is refused. Headers found elsewhere (the engine's, for the
  # application) are left to the engine's own check.
  list(FILTER own EXCLUDE REGEX "(_test|_itest|_fuzz)\\.cpp$|/testing/|/test_[^/]*\\.hpp$|_for_tests\\.hpp$")
  foreach(file ${own})
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT EXISTS ${src_root}/${header})
        continue()
      endif()
      # The header's module is the deepest module folder that holds it
      # (broker/client_handler/turns rather than broker/client_handler); a
      # header of no module names its folder, or itself at the top.
      set(folder "")
      foreach(d ${claimed} ${dir})
        string(LENGTH "${d}" d_length)
        string(LENGTH "${folder}" folder_length)
        if(header MATCHES "^${d}/" AND d_length GREATER folder_length)
          set(folder ${d})
        endif()
      endforeach()
      if(NOT folder)
        string(REGEX MATCH "^(broker/[^/]+|[^/]+)/" folder "${header}")
        string(REGEX REPLACE "/$" "" folder "${folder}")
      endif()
      if(NOT folder)
        set(folder "${header}")
      endif()
      if(NOT folder IN_LIST reach)
        message(FATAL_ERROR "${file} includes ${header}, but module ${name} does not use the module of ${folder}")
      endif()
    endforeach()
  endforeach()

  set_property(GLOBAL APPEND PROPERTY ${prefix}_MODULES ${prefix}_${name})
  set_property(GLOBAL APPEND PROPERTY ${prefix}_MODULE_DIRS ${dir})
endfunction()
