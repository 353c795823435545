# Installation layout and the Debian packages (cpack -G DEB). The settings, the writers folder, the state
# folder and the log folder are where the programs look for them whatever the prefix: /etc/pallaston,
# /var/lib/pallaston, /var/log/pallaston.
#
# Three install components: `cli` becomes the package pallaston (everything a server needs, no Qt),
# `gui` the package pallaston-gui (src/app), and `local` is what only a plain `cmake --install` does
# itself: in a package the maintainer scripts create the settings file instead.

set(PALLASTON_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist/debian)

# The programs change the settings file, so it cannot be a conffile (dpkg would ask about it on every
# upgrade): the package ships the template and postinst copies it into place when there is none.
install(FILES examples/pallaston.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/pallaston COMPONENT cli)
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/pallaston/pallaston.ini\")
    file(INSTALL DESTINATION \"/etc/pallaston\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
         FILES \"${CMAKE_CURRENT_SOURCE_DIR}/examples/pallaston.ini\")
  else()
    message(STATUS \"Kept: \$ENV{DESTDIR}/etc/pallaston/pallaston.ini\")
  endif()" COMPONENT local)
install(DIRECTORY DESTINATION /etc/pallaston/writers.d COMPONENT cli
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The run logs name hosts, paths and mail addresses: not for every user.
install(DIRECTORY DESTINATION /var/log/pallaston COMPONENT cli
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
# The service's StateDirectory= makes it only for a run of the service; a run by hand (or from cron) needs
# it as well, for a metrics file there. The same mode as the service gives it.
install(DIRECTORY DESTINATION /var/lib/pallaston COMPONENT cli
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES ${PALLASTON_DEBIAN_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME pallaston COMPONENT cli)

# Debian wants man pages and the changelog compressed, without a time stamp in the gzip header (-n) so
# that two builds give the same package.
set(PALLASTON_GZ_DIR ${CMAKE_BINARY_DIR}/gz)
function(pallaston_gzip OUT SOURCE NAME)
  set(out ${PALLASTON_GZ_DIR}/${NAME}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PALLASTON_GZ_DIR}
    COMMAND gzip -9nc ${SOURCE} > ${out}
    DEPENDS ${SOURCE} VERBATIM)
  set(${OUT} ${out} PARENT_SCOPE)
endfunction()
pallaston_gzip(man_cli ${CMAKE_SOURCE_DIR}/dist/man/pallaston-cli.8 pallaston-cli.8)
pallaston_gzip(man_ini ${CMAKE_SOURCE_DIR}/dist/man/pallaston.ini.5 pallaston.ini.5)
pallaston_gzip(man_gui ${CMAKE_SOURCE_DIR}/dist/man/pallaston.1 pallaston.1)
pallaston_gzip(changelog ${PALLASTON_DEBIAN_DIR}/changelog changelog)
add_custom_target(pallaston_compressed ALL DEPENDS ${man_cli} ${man_ini} ${man_gui} ${changelog})

install(FILES ${man_cli} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT cli)
install(FILES ${man_ini} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT cli)
if(TARGET pallaston)
  install(FILES ${man_gui} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
endif()
install(FILES dist/completion/pallaston-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT cli)
install(FILES dist/systemd/pallaston.service dist/systemd/pallaston.timer dist/systemd/pallaston-verify.service
              dist/systemd/pallaston-verify.timer DESTINATION lib/systemd/system
        COMPONENT cli)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pallaston COMPONENT cli)
install(FILES examples/pallaston.ini examples/writers.d/libvirt-guest.ini.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pallaston/examples COMPONENT cli)
install(FILES ${PALLASTON_DEBIAN_DIR}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pallaston
        COMPONENT cli)
install(FILES ${PALLASTON_DEBIAN_DIR}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pallaston-gui
        COMPONENT gui)

set(PALLASTON_MAINTAINER "Pallaston developers <pallaston@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME pallaston)
set(CPACK_PACKAGE_VENDOR "Pallaston")
set(CPACK_PACKAGE_CONTACT ${PALLASTON_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(TARGET pallaston)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME pallaston)
# deb-systemd-helper and deb-systemd-invoke of the maintainer scripts.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "samba-common-bin")
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "btrfs-progs, xfsprogs, qemu-guest-agent")
set(CPACK_COMPONENT_CLI_DESCRIPTION
"backup of files and VM images from snapshots to destination computers
Pallaston copies files that are in use, such as the disk images of running
virtual machines, out of a btrfs or XFS snapshot into a folder on another
computer. It wakes the destination by Wake-on-LAN, waits until its share is
there, copies, reports by mail and shuts the destination down again.
.
This package holds the command line program pallaston-cli, the systemd timer
for the nightly run, the man pages and the bash completion.")
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA
    ${PALLASTON_DEBIAN_DIR}/postinst ${PALLASTON_DEBIAN_DIR}/prerm ${PALLASTON_DEBIAN_DIR}/postrm)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME pallaston-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "pallaston (= ${PROJECT_VERSION}), pkexec")
set(CPACK_COMPONENT_GUI_DESCRIPTION
"backup of files and VM images from snapshots - window program
Pallaston copies files that are in use, such as the disk images of running
virtual machines, out of a btrfs or XFS snapshot into a folder on another
computer.
.
This package holds the window program pallaston, in which the destination
computers and the copy jobs are set up and a run is watched, with its menu
entry.")
include(CPack)
