# What `cmake --install` puts where, and the tarball `cpack -G TGZ` makes of
# it: the programs side by side in bin/ (MarlixUninstall finds the client's
# files beside itself), the desktop entry and the icon under the usual XDG
# paths, the read-me.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

set(marlix_programs marlix-cli MarlixUninstall)
foreach(program Marlix marlix-relay)
  if(TARGET ${program})
    list(APPEND marlix_programs ${program})
  endif()
endforeach()
install(TARGETS ${marlix_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/client/resources/marlix.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/client/resources/icons/marlix-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME marlix.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/relay/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README-relay.md)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME marlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME linux-x86_64)
set(CPACK_PACKAGE_VENDOR Marlix)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Play LAN-only games with friends over the internet")
set(CPACK_STRIP_FILES ON)
include(CPack)
