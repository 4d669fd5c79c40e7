# The install layout, `cmake --install BUILD --prefix P`:
#   P/lib/velmora/               the program folder, which the updater replaces: velmora_desktop and
#                                the tandrel it finds beside itself
#   P/bin/velmora, P/bin/tandrel links into the program folder, on the PATH
#   P/share/applications/        the desktop entry, P/share/icons/hicolor/ the manifest's icons and
#   P/share/metainfo/            the AppStream metainfo, all named by the manifest's identifier
# Only the programs that ship are installed, and without their debug information: the build folder
# keeps the unstripped programs, with the same build id, for whoever reads a crash.
set(VELMORA_PROGRAM_FOLDER lib/velmora)
set(VELMORA_LAUNCHER velmora)

string(JSON SHELL_IDENTIFIER GET "${SHELL_MANIFEST}" identifier)
string(JSON SHELL_PRODUCT_NAME GET "${SHELL_MANIFEST}" productName)
string(JSON SHELL_PACKAGE_DESCRIPTION GET "${SHELL_MANIFEST}" package description)
string(JSON SHELL_ICON_COUNT LENGTH "${SHELL_MANIFEST}" bundle icons)

# A development build loads its page from the development server: installed, it would show nothing.
if(VELMORA_DESKTOP_DEV_SERVER OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  install(CODE "message(FATAL_ERROR \"a development build is not installed: configure with \
-DVELMORA_DESKTOP_DEV_SERVER=OFF and a release build type\")")
  return()
endif()

install(TARGETS velmora_desktop tandrel RUNTIME DESTINATION ${VELMORA_PROGRAM_FOLDER})
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "the install rules strip the programs, and no strip program was found")
endif()
install(CODE "set(velmora_strip \"${CMAKE_STRIP}\")\nset(velmora_program_folder \"${VELMORA_PROGRAM_FOLDER}\")")
install(CODE [[
  foreach(program velmora_desktop tandrel)
    execute_process(
      COMMAND "${velmora_strip}" --strip-unneeded --remove-section=.comment --remove-section=.note
              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${velmora_program_folder}/${program}"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
]])

# The links are made here, relative (bin and lib are siblings under every prefix), and installed as links.
set(install_gen ${SHELL_GEN}/install)
file(MAKE_DIRECTORY ${install_gen}/bin)
file(CREATE_LINK ../${VELMORA_PROGRAM_FOLDER}/velmora_desktop ${install_gen}/bin/${VELMORA_LAUNCHER} SYMBOLIC)
file(CREATE_LINK ../${VELMORA_PROGRAM_FOLDER}/tandrel ${install_gen}/bin/tandrel SYMBOLIC)
install(FILES ${install_gen}/bin/${VELMORA_LAUNCHER} ${install_gen}/bin/tandrel DESTINATION bin)

configure_file(${SHELL_DIR}/install/desktop-entry.desktop.in ${install_gen}/${SHELL_IDENTIFIER}.desktop @ONLY)
configure_file(${SHELL_DIR}/install/metainfo.xml.in ${install_gen}/${SHELL_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${install_gen}/${SHELL_IDENTIFIER}.desktop DESTINATION share/applications)
install(FILES ${install_gen}/${SHELL_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)

# Each PNG icon of the manifest goes into the hicolor folder of its own pixel size, which its header
# gives (width and height, big-endian, at byte 16); the other formats are another platform's.
math(EXPR last_icon "${SHELL_ICON_COUNT} - 1")
foreach(i RANGE ${last_icon})
  string(JSON icon GET "${SHELL_MANIFEST}" bundle icons ${i})
  if(NOT icon MATCHES "\\.png$")
    continue()
  endif()
  file(READ ${SHELL_DIR}/${icon} png_size HEX OFFSET 16 LIMIT 8)
  string(SUBSTRING "${png_size}" 0 8 width_hex)
  string(SUBSTRING "${png_size}" 8 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  install(FILES ${SHELL_DIR}/${icon} DESTINATION share/icons/hicolor/${width}x${height}/apps
          RENAME ${SHELL_IDENTIFIER}.png)
endforeach()
