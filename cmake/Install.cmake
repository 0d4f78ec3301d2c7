# What `cmake --install` puts where, and the tarball `cpack -G TGZ` makes of
# it: the programs side by side in bin/ (MarlixUninstall finds the client's
# files beside itself), the desktop entry and the icon under the usual XDG
# paths, the read-me.
if(WIN32)
  # Windows: everything in one folder, zipped; the programs are linked
  # statically, so no MinGW runtime DLL goes with them.
  set(marlix_programs marlix-cli MarlixUninstall)
  if(TARGET Marlix)
    list(APPEND marlix_programs Marlix)
    install(FILES $<TARGET_FILE_DIR:Marlix>/WebView2Loader.dll DESTINATION .)
  endif()
  install(TARGETS ${marlix_programs} RUNTIME DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/client/resources/windows/说明.md" DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME marlix)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_PACKAGE_VENDOR Marlix)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Play LAN-only games with friends over the internet")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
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
