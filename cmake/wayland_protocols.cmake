# The client code of the Wayland protocols the desktop queries speak beyond the
# core one, made by wayland-scanner from Debian's wayland-protocols.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols is not installed")
endif()
set(_xdg_output_xml ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
set(_generated ${CMAKE_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${_generated})
add_custom_command(
  OUTPUT ${_generated}/xdg-output-unstable-v1-client-protocol.h
         ${_generated}/xdg-output-unstable-v1-protocol.c
  COMMAND ${WAYLAND_SCANNER} client-header ${_xdg_output_xml}
          ${_generated}/xdg-output-unstable-v1-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} private-code ${_xdg_output_xml}
          ${_generated}/xdg-output-unstable-v1-protocol.c
  DEPENDS ${_xdg_output_xml}
  VERBATIM)
target_sources(trelvanix_platform_desktop PRIVATE
  ${_generated}/xdg-output-unstable-v1-client-protocol.h
  ${_generated}/xdg-output-unstable-v1-protocol.c)
target_include_directories(trelvanix_platform_desktop SYSTEM PRIVATE ${_generated})
