# What `cmake --install` puts under the prefix, and the pieces the build makes for it: the two
# programs, the systemd user units (from the templates in dist/systemd/, which are also
# compiled into cedar-folder for `cedar-folder service install`), the manual pages, the bash
# completion, the package's documents; and the Debian package made from the same install.
include(GNUInstallDirs)

set(CEDAR_UNIT_TEMPLATES cedar-grove cedar-folder)

# The templates as C++ string constants, for service_units.cpp.
set(templates_cpp "// Made by cmake/install.cmake from dist/systemd/*.service.in.\nnamespace cedar::cli {\n")
foreach(unit ${CEDAR_UNIT_TEMPLATES})
    set(template ${CMAKE_SOURCE_DIR}/dist/systemd/${unit}.service.in)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
    file(READ ${template} text)
    string(MAKE_C_IDENTIFIER ${unit} id)
    string(APPEND templates_cpp
        "extern const char* const ${id}_unit_template;\n"
        "const char* const ${id}_unit_template = R\"cedar_unit(${text})cedar_unit\";\n")
endforeach()
string(APPEND templates_cpp "}  // namespace cedar::cli\n")
# Copied only when changed, so that configuring again does not rebuild the library.
file(WRITE ${CMAKE_BINARY_DIR}/generated/unit_templates.cpp.new "${templates_cpp}")
configure_file(${CMAKE_BINARY_DIR}/generated/unit_templates.cpp.new
               ${CMAKE_BINARY_DIR}/generated/unit_templates.cpp COPYONLY)
target_sources(cedar_cli PRIVATE ${CMAKE_BINARY_DIR}/generated/unit_templates.cpp)

install(CODE "set(CEDAR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")\nset(CEDAR_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_units.cmake)

install(TARGETS cedar-folder cedar-grove RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, written in scdoc (doc/*.scd) and rendered at build time.
set(CEDAR_MANUAL_PAGES cedar-folder.1 cedar-grove.1 cedar-folder-files.5)
find_program(SCDOC scdoc)
if(SCDOC)
    set(pages "")
    foreach(page ${CEDAR_MANUAL_PAGES})
        string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
        set(source ${CMAKE_SOURCE_DIR}/doc/${page}.scd)
        set(output ${CMAKE_BINARY_DIR}/man/man${section}/${page}.gz)
        add_custom_command(OUTPUT ${output}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man${section}
            COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${output} -DSCDOC=${SCDOC}
                    -P ${CMAKE_SOURCE_DIR}/cmake/manual_page.cmake
            DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/manual_page.cmake
            COMMENT "Rendering the manual page ${page}")
        list(APPEND pages ${output})
        install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endforeach()
    add_custom_target(manual-pages ALL DEPENDS ${pages})
else()
    message(WARNING "scdoc not found (scripts/setup installs it): no manual pages are built")
endif()

# Bash completion, printed by cedar-folder from the tables its parser uses.
set(completion ${CMAKE_BINARY_DIR}/completion/cedar-folder)
add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:cedar-folder> "-DARGS=completion\;bash" -DOUTPUT=${completion}
            -P ${CMAKE_SOURCE_DIR}/cmake/output_of.cmake
    DEPENDS cedar-folder ${CMAKE_SOURCE_DIR}/cmake/output_of.cmake
    COMMENT "Writing the bash completion of cedar-folder")
add_custom_target(shell-completion ALL DEPENDS ${completion})
install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The package's own documents, where Debian keeps them.
set(CEDAR_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/cedar-folder)
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/copyright DESTINATION ${CEDAR_DOC_DIR})
set(changelog ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=gzip "-DARGS=-9n\;-c\;${CMAKE_SOURCE_DIR}/dist/debian/changelog"
            -DOUTPUT=${changelog} -P ${CMAKE_SOURCE_DIR}/cmake/output_of.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/dist/debian/changelog)
add_custom_target(debian-changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CEDAR_DOC_DIR})
# The package is not uploaded to Debian, so its first changelog entry closes no
# intent-to-package bug (lintian's initial-upload-closes-no-bugs).
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME cedar-folder)

# The Debian package (scripts/package): the same install, named and versioned as Debian
# names binary packages (cedar-folder_24.3.0-1_amd64.deb), its library dependencies found by
# dpkg-shlibdeps from what the programs link.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cedar-folder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Cedar Folder developers <cedar-folder@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep folders in step across devices through a storage grid")
# CPack puts the summary first and indents these lines by one space; an empty line becomes
# the " ." that separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Cedar Folder keeps directories in step across devices. Every version of
every file becomes a signed, immutable snapshot stored through a grove node,
and each device links its latest snapshots in a personal directory that the
other devices poll. Conflicting changes are kept side by side.

This package holds the daemon and its command line (cedar-folder), a
single-machine grove node (cedar-grove), their manual pages, bash completion
and systemd user units.]=])
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The DEB generator installs with DESTDIR and this prefix, so that the units name /usr/bin.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
