# The pages inside the executable: the page build (web/) runs into the build
# folder, then every file is compressed into a generated constant table that
# the app_config library compiles. Nothing generated lands in the source tree.
find_program(TRELVANIX_NODE node REQUIRED)
find_program(TRELVANIX_NPM npm REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)

add_executable(trelvanix_embed_assets ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cpp)
target_compile_options(trelvanix_embed_assets PRIVATE ${TRELVANIX_WARNINGS})
target_link_libraries(trelvanix_embed_assets PRIVATE PkgConfig::BROTLIENC Threads::Threads)

# TRELVANIX_WEB_DIST names the page build of another build folder (its
# web/dist), so that the sanitizer builds embed the same pages without
# building them again.
set(TRELVANIX_WEB_DIST "" CACHE PATH "A finished page build to embed instead of building web/")
set(_web ${PROJECT_SOURCE_DIR}/web)
set(_generated ${CMAKE_BINARY_DIR}/generated/app_config)
if(TRELVANIX_WEB_DIST)
  set(_dist ${TRELVANIX_WEB_DIST})
  set(_stamp ${TRELVANIX_WEB_DIST}.stamp)
  if(NOT EXISTS ${_stamp})
    message(FATAL_ERROR "TRELVANIX_WEB_DIST: no finished page build at ${_dist}")
  endif()
else()
  set(_dist ${CMAKE_BINARY_DIR}/web/dist)
  set(_stamp ${CMAKE_BINARY_DIR}/web/dist.stamp)
  file(GLOB_RECURSE _web_inputs CONFIGURE_DEPENDS ${_web}/src/* ${_web}/public/* ${_web}/*.html)
  list(APPEND _web_inputs ${_web}/package.json ${_web}/package-lock.json ${_web}/vite.config.js)

  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${_web} -DOUT_DIR=${_dist} -DNODE=${TRELVANIX_NODE}
      -DNPM=${TRELVANIX_NPM} -DSTAMP=${_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
    DEPENDS ${_web_inputs} ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
    COMMENT "Building the pages (web/)"
    USES_TERMINAL VERBATIM)
endif()

add_custom_command(OUTPUT ${_generated}/web_assets.cpp ${_generated}/window_icon.cpp
  COMMAND trelvanix_embed_assets ${_dist} ${PROJECT_SOURCE_DIR}/icons/icon.ico ${_generated}
  DEPENDS ${_stamp} trelvanix_embed_assets ${PROJECT_SOURCE_DIR}/icons/icon.ico
  COMMENT "Compressing the pages into the asset table"
  VERBATIM)

target_sources(trelvanix_app_config PRIVATE ${_generated}/web_assets.cpp ${_generated}/window_icon.cpp)
