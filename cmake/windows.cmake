# The Windows host, its test programs' extras and the package layout.
#
# How the window's files are picked up (interface: native/src/host/window_shell.h):
#   native/src/host/windows/sources.cmake names the window's files
#   (ZELVO_HOST_WINDOW_SOURCES), which form the library zelvo_windows_window (with the
#   WebView2 SDK headers on its include path, target zelvo_webview2_sdk), linked into
#   zelvo-plus.exe, and the non-window facilities (ZELVO_HOST_FACILITY_SOURCES), which sit
#   in zelvo_platform.
#   The window's own test programs and build extras come from
#   native/tests/windows/webview2.cmake, included at the end when it is there.
#   The main-thread hand-off (windows/windows_main_thread.h): run_host calls
#   init_main_thread() on the main thread before its message loop; an ordinary
#   GetMessageW/DispatchMessageW loop then runs everything posted with post_to_main.
#   The program's icon is resource 1 (LoadIconW(GetModuleHandleW(nullptr),
#   MAKEINTRESOURCEW(1))); WebView2Loader.dll lies beside zelvo-plus.exe.

add_library(zelvo_webview2_sdk INTERFACE)
target_include_directories(zelvo_webview2_sdk SYSTEM INTERFACE ${ZELVO_WEBVIEW2_PREFIX}/include)

set(WINDOW_SOURCES ${ZELVO_HOST_WINDOW_SOURCES})
target_link_libraries(zelvo_platform PUBLIC shlwapi shell32 ole32 uuid winhttp crypt32 advapi32 user32)

set(WINDOWS_DIR ${CMAKE_SOURCE_DIR}/windows)
set(ICON_FILE ${CMAKE_BINARY_DIR}/generated/zelvo-plus.ico)
add_custom_command(
  OUTPUT ${ICON_FILE}
  COMMAND convert ${CMAKE_SOURCE_DIR}/src/assets/icon.png -define icon:auto-resize=256,64,48,32,16 ${ICON_FILE}
  DEPENDS ${CMAKE_SOURCE_DIR}/src/assets/icon.png
  COMMENT "Making the program's icon"
  VERBATIM)
add_custom_target(zelvo_icon ALL DEPENDS ${ICON_FILE})  # the package ships it too
configure_file(${WINDOWS_DIR}/zelvo-plus.rc.in ${CMAKE_BINARY_DIR}/generated/zelvo-plus.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/zelvo-plus.rc PROPERTIES OBJECT_DEPENDS
                            "${ICON_FILE};${WINDOWS_DIR}/zelvo-plus.manifest")

if(WINDOW_SOURCES)
  add_library(zelvo_windows_window STATIC ${WINDOW_SOURCES})
  target_link_libraries(zelvo_windows_window PUBLIC zelvo_app zelvo_webview2_sdk)
  # GUI subsystem: no console window.
  add_executable(zelvo-plus WIN32 ${SRC}/main/main.cpp ${CMAKE_BINARY_DIR}/generated/zelvo-plus.rc)
  target_link_libraries(zelvo-plus PRIVATE zelvo_windows_window zelvo_app)
else()
  message(WARNING "no Windows window sources in native/src/host/windows/sources.cmake: zelvo-plus.exe is not built")
endif()

# The sidecar launcher: binaries/whatsapp-server.exe starts the gateway on node.exe.
add_executable(whatsapp-server ${SRC}/host/tools/windows_gateway_launcher.cpp)

# Test programs whose subject is Linux's own (its key file, fork, tar): their Windows
# counterparts are the windows_*_test programs.
set(ZELVO_LINUX_ONLY_TESTS "data_protection|first_start|updater")

# The child program of the sidecar tests, beside the test programs.
add_executable(windows_sidecar_child ${CMAKE_SOURCE_DIR}/native/tests/windows_sidecar_child.cpp)

# Extras of a Windows test program: the window library for the window's tests.
function(zelvo_windows_test name)
  if(name STREQUAL "windows_facilities_test")
    add_dependencies(${name} windows_sidecar_child)
  endif()
  if(name MATCHES "^windows_(window|page_|webview2)" AND TARGET zelvo_windows_window)
    target_link_libraries(${name} PRIVATE zelvo_windows_window)
  endif()
endfunction()

# The loader lies beside the program in the build folder too, as in the package.
if(TARGET zelvo-plus)
  add_custom_command(TARGET zelvo-plus POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZELVO_WEBVIEW2_PREFIX}/bin/WebView2Loader.dll
                             $<TARGET_FILE_DIR:zelvo-plus>
                     VERBATIM)
endif()

# The WebView2 window's own test programs and build extras, where they are.
include(${CMAKE_SOURCE_DIR}/native/tests/windows/webview2.cmake OPTIONAL)
