# The WebView2 window's extras in the Windows build. Include it from cmake/windows.cmake
# after zelvo_webview2_sdk and zelvo_windows_window exist, and call
# zelvo_webview2_test_extras(name) for each Windows test program:
#   include(${CMAKE_SOURCE_DIR}/native/tests/windows/webview2.cmake)
#
# The window's test programs (built with mingw, run under wine, no WebView2 runtime):
#   windows_webview2_host_test   the COM glue against the fake WebView2 (windows/fake_webview2.h)
#   windows_webview2_loader_test WebView2Loader.dll found at run time; wine has no runtime, so the
#                                 real loader's "not installed" answer and its message are checked
#   windows_page_host_test       the pages and the page API as the window wires them, via the fake

# The SDK's WebView2.h includes "EventToken.h"; mingw-w64 has that header as eventtoken.h.
set(ZELVO_WEBVIEW2_SHIM ${CMAKE_BINARY_DIR}/generated/webview2-shim)
file(CONFIGURE OUTPUT ${ZELVO_WEBVIEW2_SHIM}/EventToken.h CONTENT "#include <eventtoken.h>\n")
target_include_directories(zelvo_webview2_sdk SYSTEM INTERFACE ${ZELVO_WEBVIEW2_SHIM})

if(TARGET zelvo_windows_window)
  # IID_IUnknown and the other system interface ids.
  target_link_libraries(zelvo_windows_window PUBLIC uuid ole32 shlwapi user32)
endif()

function(zelvo_webview2_test_extras name)
  if(name STREQUAL "windows_webview2_loader_test")
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZELVO_WEBVIEW2_PREFIX}/bin/WebView2Loader.dll
                               $<TARGET_FILE_DIR:${name}>
                       VERBATIM)
  endif()
endfunction()
