# moc through a cache shared by every clone (cmake/moc_cache.py): AUTOMOC runs moc for every window
# class in a build folder it has not seen, minutes on two cores, though a fresh clone's outputs are
# the ones an earlier clone made. On by default where the compiler cache is (wirelark.sh's builds).
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(moc_cache_default ON)
else()
  set(moc_cache_default OFF)
endif()
option(WIRELARK_MOC_CACHE "Replay moc's outputs from a cache shared by every clone" ${moc_cache_default})

# Every AUTOMOC target of the tree runs moc through the cache. Called once, at the end of the top
# level, when every target is defined.
function(wirelark_cache_moc)
  if(NOT WIRELARK_MOC_CACHE OR NOT TARGET Qt6::moc)
    return()
  endif()
  get_target_property(moc Qt6::moc IMPORTED_LOCATION)
  if(NOT moc)
    get_target_property(configs Qt6::moc IMPORTED_CONFIGURATIONS)
    list(GET configs 0 config)
    get_target_property(moc Qt6::moc IMPORTED_LOCATION_${config})
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(wrapper ${CMAKE_BINARY_DIR}/moc_cache/moc)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/moc_cache/moc.in CONTENT
"#!/bin/sh
exec \"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/cmake/moc_cache.py\" \"${CMAKE_SOURCE_DIR}\" \"${CMAKE_BINARY_DIR}\" \"${moc}\" \"$@\"
")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/moc_cache/moc.in ${wrapper} ONLY_IF_DIFFERENT)
  file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(automoc ${target} AUTOMOC)
      if(automoc)
        set_property(TARGET ${target} PROPERTY AUTOMOC_EXECUTABLE ${wrapper})
        # moc reads only sources and headers that exist at configure time, none that a dependency
        # generates: it need not wait until the target's libraries are built, which kept the
        # window tests' moc at the end of the build.
        set_property(TARGET ${target} PROPERTY AUTOGEN_ORIGIN_DEPENDS OFF)
      endif()
    endforeach()
  endwhile()
endfunction()
