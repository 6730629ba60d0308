# wirelark_module(<Library> <folder> [LAYERS "<sub>[: <lower sub> ...]" ...] DEPS ...)
# Sources are every .cpp under src/<folder>/, so adding a type never touches this file.
# A module with no sources yet is an interface library, so dependants still link.
# The include-direction test reads the graph from here: a module's files may include its own folder
# and the folders of the Wirelark modules in DEPS (and theirs). LAYERS, when given, orders the
# module's subfolders the same way: a file in <sub>/ may include <sub>/ and the lower subfolders
# named after the colon (and theirs); files directly in the module's folder may include every one.
function(wirelark_module name folder)
  cmake_parse_arguments(ARG "" "" "LAYERS;DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    wirelark_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY WIRELARK_MODULES ${name})
  set_property(GLOBAL PROPERTY WIRELARK_MODULE_FOLDER_${name} ${folder})
  set_property(GLOBAL PROPERTY WIRELARK_MODULE_DEPS_${name} ${ARG_DEPS})
  set_property(GLOBAL PROPERTY WIRELARK_MODULE_LAYERS_${name} ${ARG_LAYERS})
endfunction()

# wirelark_include_rules(<folder> [LAYERS ...] DEPS <module libraries>): a folder at the top of the
# repository that is no module (the window, app/) joins the include graph the same way, with its
# subfolders ordered by LAYERS.
function(wirelark_include_rules folder)
  cmake_parse_arguments(ARG "" "" "LAYERS;DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY WIRELARK_TOP_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY WIRELARK_TOP_FOLDER_DEPS_${folder} ${ARG_DEPS})
  set_property(GLOBAL PROPERTY WIRELARK_TOP_FOLDER_LAYERS_${folder} ${ARG_LAYERS})
endfunction()

# Appends to the caller's `text` the graph lines of one folder: "<kind> <folder>: <the folders of
# the modules in the list named by deps_var>", then its layers (the list named by layers_var).
function(_wirelark_graph_lines kind folder deps_var layers_var)
  get_property(modules GLOBAL PROPERTY WIRELARK_MODULES)
  set(allowed "")
  foreach(dep IN LISTS ${deps_var})
    if(dep IN_LIST modules)
      get_property(depFolder GLOBAL PROPERTY WIRELARK_MODULE_FOLDER_${dep})
      list(APPEND allowed ${depFolder})
    endif()
  endforeach()
  list(JOIN allowed " " allowedText)
  set(lines "${kind} ${folder}: ${allowedText}\n")
  foreach(layer IN LISTS ${layers_var})
    string(APPEND lines "layer ${folder}/${layer}\n")
  endforeach()
  set(text "${text}${lines}" PARENT_SCOPE)
endfunction()

# Writes the include graph the include-direction test checks: one line per module,
# "module <folder>: <folders it may include>", then one per layer, "layer <folder>/<sub>: <subs>";
# a top folder's line reads "top <folder>: <module folders it may include>".
function(wirelark_write_include_graph file)
  set(text "")
  get_property(modules GLOBAL PROPERTY WIRELARK_MODULES)
  foreach(module IN LISTS modules)
    get_property(folder GLOBAL PROPERTY WIRELARK_MODULE_FOLDER_${module})
    get_property(deps GLOBAL PROPERTY WIRELARK_MODULE_DEPS_${module})
    get_property(layers GLOBAL PROPERTY WIRELARK_MODULE_LAYERS_${module})
    _wirelark_graph_lines(module ${folder} deps layers)
  endforeach()
  get_property(tops GLOBAL PROPERTY WIRELARK_TOP_FOLDERS)
  foreach(folder IN LISTS tops)
    get_property(deps GLOBAL PROPERTY WIRELARK_TOP_FOLDER_DEPS_${folder})
    get_property(layers GLOBAL PROPERTY WIRELARK_TOP_FOLDER_LAYERS_${folder})
    _wirelark_graph_lines(top ${folder} deps layers)
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()
