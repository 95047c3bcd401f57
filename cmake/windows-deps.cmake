# The Windows build's libraries, as the targets the Linux build gets from its
# find_package calls. ZELVO_WINDOWS_DEPS_DIR holds one prefix per dependency and
# version (scripts/build-windows builds them); the versions are passed in.
set(ZELVO_WINDOWS_DEPS_DIR "/var/cache/zelvo-windows-deps" CACHE PATH "the Windows dependency builds")
foreach(dep SQLITE SODIUM CURL BROTLI JSON WEBVIEW2)
  if(NOT ZELVO_${dep}_PREFIX OR NOT EXISTS "${ZELVO_${dep}_PREFIX}/.done")
    message(FATAL_ERROR "ZELVO_${dep}_PREFIX is not a finished dependency build: run scripts/build-windows")
  endif()
endforeach()

set(ZELVO_BUILD_HOST OFF CACHE BOOL "" FORCE)  # the GTK host is Linux's

function(zelvo_static_import target prefix libname)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${prefix}/lib/lib${libname}.a
                                             INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
endfunction()

zelvo_static_import(SQLite::SQLite3 ${ZELVO_SQLITE_PREFIX} sqlite3)

zelvo_static_import(PkgConfig::SODIUM ${ZELVO_SODIUM_PREFIX} sodium)
set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# libcurl with Schannel: the system's TLS and certificate store.
zelvo_static_import(CURL::libcurl ${ZELVO_CURL_PREFIX} curl)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
                      INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;iphlpapi;advapi32")

zelvo_static_import(zelvo_brotlicommon ${ZELVO_BROTLI_PREFIX} brotlicommon)
zelvo_static_import(zelvo_brotlidec ${ZELVO_BROTLI_PREFIX} brotlidec)
zelvo_static_import(zelvo_brotlienc ${ZELVO_BROTLI_PREFIX} brotlienc)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::BROTLI PROPERTY INTERFACE_LINK_LIBRARIES zelvo_brotlienc zelvo_brotlidec zelvo_brotlicommon)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_property(TARGET nlohmann_json::nlohmann_json PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${ZELVO_JSON_PREFIX}/include)

# The test programs run under wine at test time, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
