# The window host: GTK 3 + WebKitGTK 4.1 backend, the served asset table, the
# zelvo-plus executable and the gateway fake placed beside it for development.

# Served assets: the 14 paths, brotli-compressed at build time into a C++ table.
if(CMAKE_CROSSCOMPILING)
  # The compressor runs on the build machine: a cross build is given a native one
  # (scripts/build-windows builds it) and its own brotli target.
  if(NOT ZELVO_EMBED_ASSETS_TOOL)
    message(FATAL_ERROR "a cross build needs ZELVO_EMBED_ASSETS_TOOL, a native embed_assets program")
  endif()
  set(EMBED_ASSETS ${ZELVO_EMBED_ASSETS_TOOL})
else()
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  add_executable(embed_assets ${SRC}/host/tools/embed_assets.cpp)
  target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
  set(EMBED_ASSETS embed_assets)
endif()

set(PAGES_DIR ${CMAKE_SOURCE_DIR}/src)
file(GLOB DASHBOARD_PARTS CONFIGURE_DEPENDS ${PAGES_DIR}/dashboard/*.js)
list(SORT DASHBOARD_PARTS)
# The pairing dialog draws QR symbols with this npm encoder, bundled ahead of the
# panels so that nothing is fetched at run time and no file is served beside them.
set(QR_ENCODER ${CMAKE_SOURCE_DIR}/node_modules/qrcode-generator/dist/qrcode.js)
if(NOT EXISTS ${QR_ENCODER})
  message(FATAL_ERROR "${QR_ENCODER} is missing: run scripts/install-deps (npm ci) first")
endif()
# The model lists shared by the wizard and the settings page head both page scripts.
set(AGENT_MODELS ${PAGES_DIR}/shared/agent-models.js)
list(PREPEND DASHBOARD_PARTS ${QR_ENCODER} ${AGENT_MODELS})
set(ASSET_ARGS)
set(ASSET_FILES)
foreach(asset /login.html /setup.html /dashboard.html /styles.css /assets/icon.png /assets/icon.svg
        /login.js /setup.js /dashboard.js /host-api.js /evolution.js /ai-engine.js /message-handler.js
        /rich-editor.js)
  if(asset STREQUAL "/dashboard.js")
    set(files ${DASHBOARD_PARTS})
    if(NOT files)
      message(FATAL_ERROR "no src/dashboard/*.js files for /dashboard.js")
    endif()
  elseif(asset STREQUAL "/setup.js")
    set(files ${AGENT_MODELS} ${PAGES_DIR}/setup.js)
  else()
    set(files ${PAGES_DIR}${asset})
  endif()
  list(APPEND ASSET_ARGS --asset ${asset} ${files})
  list(APPEND ASSET_FILES ${files})
endforeach()
set(ASSET_TABLE ${GEN_DIR}/served_assets_table.cpp)
add_custom_command(
  OUTPUT ${ASSET_TABLE}
  COMMAND ${EMBED_ASSETS} ${ASSET_TABLE} ${ASSET_ARGS}
  DEPENDS ${EMBED_ASSETS} ${ASSET_FILES}
  COMMENT "Compressing the served pages"
  VERBATIM)
target_sources(zelvo_platform PRIVATE ${ASSET_TABLE})
target_link_libraries(zelvo_platform PUBLIC PkgConfig::BROTLI)

if(ZELVO_BUILD_HOST)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_library(zelvo_host STATIC ${ZELVO_HOST_WINDOW_SOURCES})
  target_link_libraries(zelvo_host PUBLIC zelvo_app PkgConfig::WEBKIT)

  add_executable(zelvo-plus ${SRC}/main/main.cpp)
  target_link_libraries(zelvo-plus PRIVATE zelvo_host zelvo_app)

  # Development and tests only: the gateway fake stands where the real gateway
  # program is placed beside the application.
  set(SIDECAR_COPY ${CMAKE_BINARY_DIR}/binaries/whatsapp-server)
  add_custom_command(
    OUTPUT ${SIDECAR_COPY}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/native/binaries/whatsapp-server ${SIDECAR_COPY}
    DEPENDS ${CMAKE_SOURCE_DIR}/native/binaries/whatsapp-server
    VERBATIM)
  add_custom_target(zelvo_sidecar_fake ALL DEPENDS ${SIDECAR_COPY})
  add_dependencies(zelvo-plus zelvo_sidecar_fake)

  # Host benchmarks (they need GTK, so they are not *_bench.cpp).
  foreach(bench host_roundtrip host_startup host_page_http host_db_read)
    if(EXISTS ${CMAKE_SOURCE_DIR}/bench/${bench}.cpp)
      add_executable(${bench} ${CMAKE_SOURCE_DIR}/bench/${bench}.cpp)
      target_link_libraries(${bench} PRIVATE zelvo_host zelvo_app)
      target_compile_definitions(${bench} PRIVATE ZELVO_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endif()
  endforeach()
endif()
