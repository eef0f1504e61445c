# Run by `cmake --install` (and by CPack): writes the systemd user units from the templates in
# dist/systemd/ with the programs' paths under the prefix of this install, so that
# `cmake --install build --prefix DIR` gives units that run DIR/bin/cedar-folder. The units
# run on the default places: systemd's %E is the user's configuration directory
# ($XDG_CONFIG_HOME), %h the home directory. CEDAR_SOURCE_DIR and CEDAR_BINDIR come from the
# install(CODE) before it.
set(CEDAR_FOLDER "${CMAKE_INSTALL_PREFIX}/${CEDAR_BINDIR}/cedar-folder")
set(CEDAR_GROVE "${CMAKE_INSTALL_PREFIX}/${CEDAR_BINDIR}/cedar-grove")
set(CONFIG_DIR "%E/cedar-folder")
set(NODE_DIR "%h/.local/share/cedar-folder/grove")
foreach(unit cedar-grove cedar-folder)
    set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/${unit}.service")
    message(STATUS "Installing: ${target}")
    configure_file(${CEDAR_SOURCE_DIR}/dist/systemd/${unit}.service.in ${target} @ONLY)
endforeach()
