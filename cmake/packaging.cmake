# Installation layout and the Debian package (cpack -G DEB). The settings, the writers folder and the
# log folder are where the programs look for them whatever the prefix: /etc/pallaston, /var/log/pallaston.

# The template only where there are no settings yet: a plain `cmake --install` over an installed system
# must not replace the administrator's file (the package's conffile handling does the same for dpkg).
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/pallaston/pallaston.ini\")
    file(INSTALL DESTINATION \"/etc/pallaston\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
         FILES \"${CMAKE_CURRENT_SOURCE_DIR}/examples/pallaston.ini\")
  else()
    message(STATUS \"Kept: \$ENV{DESTDIR}/etc/pallaston/pallaston.ini\")
  endif()")
install(DIRECTORY DESTINATION /etc/pallaston/writers.d
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES examples/writers.d/libvirt-guest.ini.example DESTINATION /etc/pallaston/writers.d)
install(DIRECTORY DESTINATION /var/log/pallaston
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pallaston)
install(FILES examples/pallaston.ini examples/writers.d/libvirt-guest.ini.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pallaston/examples)
install(FILES dist/man/pallaston-cli.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES dist/man/pallaston.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES dist/man/pallaston.ini.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES dist/completion/pallaston-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES dist/systemd/pallaston.service dist/systemd/pallaston.timer
        DESTINATION lib/systemd/system)

set(CPACK_PACKAGE_NAME pallaston)
set(CPACK_PACKAGE_VENDOR "Pallaston")
set(CPACK_PACKAGE_CONTACT "Pallaston maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup of files and VM images from snapshots to destination computers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "samba-common-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "btrfs-progs, qemu-guest-agent")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/../dist/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
