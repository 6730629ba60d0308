# Every dependency comes from a Debian package installed by scripts/install-deps.sh.

# `python3` on the PATH may be a version manager's shim, which starts dozens of shell processes
# before Python on every call: finding Python alone made it run a dozen times, a minute of a
# configure on a busy machine. The interpreter it stands for, asked once, serves every later use.
if(NOT DEFINED CACHE{Python3_EXECUTABLE})
  find_program(WIRELARK_PYTHON_ON_PATH NAMES python3)
  mark_as_advanced(WIRELARK_PYTHON_ON_PATH)
  if(WIRELARK_PYTHON_ON_PATH)
    execute_process(COMMAND ${WIRELARK_PYTHON_ON_PATH} -c "import sys; print(sys.executable)"
      OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_found
      ERROR_QUIET)
    if(python_found EQUAL 0 AND EXISTS "${python}")
      set(Python3_EXECUTABLE ${python} CACHE FILEPATH "The Python interpreter")
    endif()
  endif()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)

# Standalone Asio is header-only.
add_library(asio INTERFACE)
# Asio picks its handler memory's allocator (aligned_alloc or operator new) by whether the standard
# library's configuration was seen before its own, so units that include it first (a precompiled
# header, a unity batch) would pair one unit's allocation with another's release. One choice for
# every unit keeps the pair matched.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                          ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)

# llhttp ships as C sources (node-llhttp); build them into a static library of our own.
set(LLHTTP_SOURCE_DIR /usr/share/llhttp)
set(LLHTTP_INCLUDE_DIR /usr/share/include/llhttp)
if(NOT EXISTS ${LLHTTP_SOURCE_DIR}/llhttp.c OR NOT EXISTS ${LLHTTP_INCLUDE_DIR}/llhttp.h)
  message(FATAL_ERROR "llhttp sources not found: run scripts/install-deps.sh (package node-llhttp)")
endif()
add_library(llhttp_static STATIC
  ${LLHTTP_SOURCE_DIR}/llhttp.c ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c)
target_include_directories(llhttp_static SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
# Third-party C: keep our own warning flags off it.
set_target_properties(llhttp_static PROPERTIES C_STANDARD 99)
target_compile_options(llhttp_static PRIVATE -w)

function(wirelark_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 with optimisation reports -Wrestrict and -Wstringop-overread falsely inside the standard
  # library's inlined copies and comparisons (a literal joined to a temporary string, comparing
  # two vectors); they name no fault of ours and would fail every warnings-as-errors Release
  # build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict -Wno-stringop-overread>)
  endif()
  if(WIRELARK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Precompiled headers: most of a unit's compile time is the same few library headers (Qt's
# widgets, GoogleTest, Asio, JSON) parsed again, so each heavy target parses them once. GCC only:
# the nested clang builds stay as they are. The compiler cache serves units that use them when it
# is told to ignore the header's time stamps (wirelark.sh and the launcher below set that).
option(WIRELARK_PCH "Precompile the heaviest library headers (GCC)" ON)
set(WIRELARK_PCH_QT <QApplication> <QHBoxLayout> <QLabel> <QPainter> <QPushButton> <QString>
                    <QTimer> <QVBoxLayout> <QWidget>)
set(WIRELARK_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)
set(WIRELARK_PCH_STD <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex>
                     <optional> <string> <string_view> <thread> <vector>)
function(wirelark_precompile target)
  if(WIRELARK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} PRIVATE ${WIRELARK_PCH_STD} ${ARGN})
  endif()
endfunction()
# Targets built with the same flags as `from` use its precompiled header instead of one of their own.
function(wirelark_precompile_reuse target from)
  if(WIRELARK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# Unity builds: a target's sources compiled a batch at a time, each batch one unit that includes
# its files. Most of a unit's time is the same library headers and templates again, so a batch of
# twelve costs about a third of its files apart. Off by default (a change then recompiles its whole
# batch); `./wirelark.sh test` turns it on. The batches are written here rather than by CMake's
# UNITY_BUILD, which includes each file by its absolute path: that would keep the compiler cache
# from serving a clone in another folder. A file that defines a file-local name another file of its
# target defines too is compiled on its own (cmake/unity_clashes.py finds most; SKIP names the
# rest), and so are files with a Q_OBJECT class of their own (moc reads the files the target lists,
# not what they include).
option(WIRELARK_UNITY "Compile each target's sources in batches (unity builds)" OFF)
set(WIRELARK_UNITY_BATCH 12 CACHE STRING "Source files per unity unit")
if(WIRELARK_UNITY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
function(wirelark_unity target)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  if(NOT WIRELARK_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(automoc ${target} AUTOMOC)
  set(skip "")
  foreach(file IN LISTS ARG_SKIP)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${source_dir})
    list(APPEND skip ${file})
  endforeach()
  set(kept "")
  set(batched "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE in_tree)
    if(NOT source MATCHES "\\.cpp$" OR NOT in_tree OR path IN_LIST skip)
      list(APPEND kept ${source})
      continue()
    endif()
    file(READ ${path} text)
    if(text MATCHES "Q_OBJECT|\\.moc\"")
      list(APPEND kept ${source})
      continue()
    endif()
    list(APPEND batched ${path})
    # moc finds a class's header through the source beside it; list the header instead.
    string(REGEX REPLACE "\\.cpp$" ".h" header ${path})
    if(automoc AND EXISTS ${header})
      list(APPEND kept ${header})
    endif()
  endforeach()
  # Files whose file-local names meet another's are left out of the batches (unity_clashes.py).
  if(batched)
    execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_clashes.py
                            ${batched}
      OUTPUT_VARIABLE clashing OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" clashing "${clashing}")
    foreach(path IN LISTS clashing)
      list(REMOVE_ITEM batched ${path})
      list(APPEND kept ${path})
    endforeach()
  endif()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(unity_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(index 0)
  set(in_batch 0)
  set(text "")
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative ${unity_dir} ${path})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL WIRELARK_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${unity_dir}/unity_${index}.cpp CONTENT "${text}")
      list(APPEND kept ${unity_dir}/unity_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(in_batch 0)
      set(text "")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${unity_dir}/unity_${index}.cpp CONTENT "${text}")
    list(APPEND kept ${unity_dir}/unity_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()
