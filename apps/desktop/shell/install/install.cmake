# The install layout, `cmake --install BUILD --prefix P`:
#   P/lib/velmora/               the program folder, which the updater replaces: velmora_desktop and
#                                the tandrel it finds beside itself
#   P/bin/velmora, P/bin/tandrel links into the program folder, on the PATH
#   P/share/applications/        the desktop entry, which starts P/bin/velmora by its full path,
#   P/share/icons/hicolor/       the manifest's icons and
#   P/share/metainfo/            the AppStream metainfo, all named by the manifest's identifier
#   P/share/man/man1/            the manual pages of velmora and tandrel, compressed
# Only the programs that ship are installed, and without their debug information: the build folder
# keeps the unstripped programs, with the same build id, for whoever reads a crash.
# An install into a prefix of its own (not staged with DESTDIR for a package) also writes a record of
# the files and links it wrote and the folders it made, P/lib/velmora/installed-files, by which
# scripts/uninstall.sh removes exactly that.
set(VELMORA_PROGRAM_FOLDER lib/velmora)
set(VELMORA_LAUNCHER velmora)

string(JSON SHELL_IDENTIFIER GET "${SHELL_MANIFEST}" identifier)
string(JSON SHELL_PRODUCT_NAME GET "${SHELL_MANIFEST}" productName)
string(JSON SHELL_VERSION GET "${SHELL_MANIFEST}" version)
string(JSON SHELL_PACKAGE_DESCRIPTION GET "${SHELL_MANIFEST}" package description)
string(JSON SHELL_ICON_COUNT LENGTH "${SHELL_MANIFEST}" bundle icons)

# A development build loads its page from the development server: installed, it would show nothing.
if(VELMORA_DESKTOP_DEV_SERVER OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  install(CODE "message(FATAL_ERROR \"a development build is not installed: configure with \
-DVELMORA_DESKTOP_DEV_SERVER=OFF and a release build type\")")
  return()
endif()
set(install_gen ${SHELL_GEN}/install)

# Each PNG icon of the manifest goes into the hicolor folder of its own pixel size, which its header
# gives (width and height, big-endian, at byte 16); the other formats are another platform's.
set(icon_files "")
set(icon_folders "")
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
  list(APPEND icon_files ${SHELL_DIR}/${icon})
  list(APPEND icon_folders share/icons/hicolor/${width}x${height}/apps)
endforeach()

# Before anything is written: which folders of the layout, and above them up to the prefix, the
# install is going to make (for the record).
set(layout_folders bin ${VELMORA_PROGRAM_FOLDER} share/applications share/metainfo share/man/man1 ${icon_folders})
install(CODE "set(velmora_layout_folders \"${layout_folders}\")
set(velmora_program_folder \"${VELMORA_PROGRAM_FOLDER}\")
set(velmora_launcher \"${VELMORA_LAUNCHER}\")
set(velmora_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  set(velmora_recorded OFF)
  if("$ENV{DESTDIR}" STREQUAL "")
    set(velmora_recorded ON)
  endif()
  set(velmora_made_folders "")
  foreach(folder IN LISTS velmora_layout_folders)
    while(NOT folder STREQUAL "")
      if(NOT IS_DIRECTORY "${CMAKE_INSTALL_PREFIX}/${folder}")
        list(APPEND velmora_made_folders "${folder}")
      endif()
      cmake_path(GET folder PARENT_PATH folder)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES velmora_made_folders)
]])

install(TARGETS velmora_desktop tandrel RUNTIME DESTINATION ${VELMORA_PROGRAM_FOLDER})
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "the install rules strip the programs, and no strip program was found")
endif()
install(CODE [[
  foreach(program velmora_desktop tandrel)
    execute_process(
      COMMAND "${velmora_strip}" --strip-unneeded --remove-section=.comment --remove-section=.note
              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${velmora_program_folder}/${program}"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
]])

# The links are made here, relative (bin and lib are siblings under every prefix), and installed as links.
file(MAKE_DIRECTORY ${install_gen}/bin)
file(CREATE_LINK ../${VELMORA_PROGRAM_FOLDER}/velmora_desktop ${install_gen}/bin/${VELMORA_LAUNCHER} SYMBOLIC)
file(CREATE_LINK ../${VELMORA_PROGRAM_FOLDER}/tandrel ${install_gen}/bin/tandrel SYMBOLIC)
install(FILES ${install_gen}/bin/${VELMORA_LAUNCHER} ${install_gen}/bin/tandrel DESTINATION bin)

# The desktop entry starts the launcher by its full path under the prefix of the install, so that the
# menu finds it whatever the PATH: configured here but for that path, which the install fills in.
set(VELMORA_LAUNCHER_EXEC "@velmora_exec@")
configure_file(${SHELL_DIR}/install/desktop-entry.desktop.in ${install_gen}/desktop-entry.in @ONLY)
install(CODE "set(velmora_entry_template \"${install_gen}/desktop-entry.in\")
set(velmora_entry \"${install_gen}/entry/${SHELL_IDENTIFIER}.desktop\")")
install(CODE [[
  set(velmora_exec "${CMAKE_INSTALL_PREFIX}/bin/${velmora_launcher}")
  if(NOT velmora_exec MATCHES "^[A-Za-z0-9/._+-]+$")
    # Quoted as desktop entries quote an argument (\ " ` $ escaped), every backslash doubled again
    # for the entry's string value, and a percent sign doubled.
    string(REPLACE "\\" "\\\\" velmora_exec "${velmora_exec}")
    string(REPLACE "\"" "\\\"" velmora_exec "${velmora_exec}")
    string(REPLACE "`" "\\`" velmora_exec "${velmora_exec}")
    string(REPLACE "$" "\\$" velmora_exec "${velmora_exec}")
    string(REPLACE "\\" "\\\\" velmora_exec "${velmora_exec}")
    string(REPLACE "%" "%%" velmora_exec "${velmora_exec}")
    set(velmora_exec "\"${velmora_exec}\"")
  endif()
  configure_file("${velmora_entry_template}" "${velmora_entry}" @ONLY)
]])
install(FILES ${install_gen}/entry/${SHELL_IDENTIFIER}.desktop DESTINATION share/applications)

configure_file(${SHELL_DIR}/install/metainfo.xml.in ${install_gen}/${SHELL_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${install_gen}/${SHELL_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)

foreach(icon_file icon_folder IN ZIP_LISTS icon_files icon_folders)
  install(FILES ${icon_file} DESTINATION ${icon_folder} RENAME ${SHELL_IDENTIFIER}.png)
endforeach()

# The manual pages, compressed as Debian's policy asks (gzip -9, no name or time in the header).
foreach(page velmora tandrel)
  configure_file(${SHELL_DIR}/install/${page}.1.in ${install_gen}/man/${page}.1 @ONLY)
  execute_process(COMMAND gzip -9nc ${install_gen}/man/${page}.1 OUTPUT_FILE ${install_gen}/man/${page}.1.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${install_gen}/man/${page}.1.gz DESTINATION share/man/man1)
endforeach()

# Last of the layout's rules: the record of what the install wrote, for scripts/uninstall.sh.
install(CODE [[
  if(velmora_recorded)
    set(velmora_record "${velmora_program_folder}/installed-files")
    set(velmora_lines "")
    foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      file(RELATIVE_PATH installed "${CMAKE_INSTALL_PREFIX}" "${installed}")
      string(APPEND velmora_lines "file ${installed}\n")
    endforeach()
    string(APPEND velmora_lines "file ${velmora_record}\n")
    foreach(folder IN LISTS velmora_made_folders)
      string(APPEND velmora_lines "folder ${folder}\n")
    endforeach()
    file(WRITE "${CMAKE_INSTALL_PREFIX}/${velmora_record}" "${velmora_lines}")
  endif()
]])
