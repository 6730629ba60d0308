# Every dependency comes from a Debian package installed by scripts/install-deps.sh.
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
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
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
