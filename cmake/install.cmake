# What `cmake --install` puts under the prefix, and the pieces the build makes for it: the two
# programs, the systemd user units (from the templates in dist/systemd/, which are also
# compiled into cedar-folder for `cedar-folder service install`).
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

# The installed units run the installed programs on the default places: systemd's %E is the
# user's configuration directory ($XDG_CONFIG_HOME), %h the home directory.
set(CEDAR_FOLDER ${CMAKE_INSTALL_FULL_BINDIR}/cedar-folder)
set(CEDAR_GROVE ${CMAKE_INSTALL_FULL_BINDIR}/cedar-grove)
set(CONFIG_DIR "%E/cedar-folder")
set(NODE_DIR "%h/.local/share/cedar-folder/grove")
foreach(unit ${CEDAR_UNIT_TEMPLATES})
    configure_file(${CMAKE_SOURCE_DIR}/dist/systemd/${unit}.service.in
                   ${CMAKE_BINARY_DIR}/systemd/${unit}.service @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/systemd/${unit}.service DESTINATION lib/systemd/user)
endforeach()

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
