# Install rules and CPack settings: the program (and the loader check, when it is built), the desktop
# entry and icons on Linux, the README and the licences. Included at the end of the top-level CMakeLists.txt,
# after every target.
include(GNUInstallDirs)

# Everything that belongs in a package goes into this component, so test and benchmark programs that
# gain install rules of their own never end up in the .deb.
set(LVS_INSTALL_COMPONENT Runtime)

# A Windows build made on Linux installs one flat folder that runs where there is no Qt: the programs,
# the DLLs they load and the README side by side, as a Windows user unpacks it.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(lvs_bindir .)
  set(lvs_docdir .)
else()
  set(lvs_bindir ${CMAKE_INSTALL_BINDIR})
  set(lvs_docdir ${CMAKE_INSTALL_DOCDIR})
endif()

# The loader check's own icon, version and manifest; its directory comes after app's, where the
# function is defined.
if(WIN32 AND TARGET lvs-loader AND COMMAND lvs_windows_resources)
  lvs_windows_resources(lvs-loader "Emulated LVS loader: checks a korvex-lvs set-up")
endif()

install(TARGETS korvex-lvs RUNTIME DESTINATION ${lvs_bindir} COMPONENT ${LVS_INSTALL_COMPONENT})
if(TARGET lvs-loader)
  install(TARGETS lvs-loader RUNTIME DESTINATION ${lvs_bindir} COMPONENT ${LVS_INSTALL_COMPONENT})
endif()

# A user's README (what to start, the command line, the check, the licence) in place of the
# developer's, whose builds, scripts and screenshots mean nothing to someone who installed it.
set(VERSION ${PROJECT_VERSION})
if(WIN32)
  # A .txt opens in Notepad on a double click; CRLF and a UTF-8 mark keep every Notepad right.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${CMAKE_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION ${lvs_docdir} COMPONENT ${LVS_INSTALL_COMPONENT})
else()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/README.in ${CMAKE_BINARY_DIR}/README @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/README DESTINATION ${lvs_docdir} COMPONENT ${LVS_INSTALL_COMPONENT})
endif()

if(UNIX AND NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvex-lvs.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${LVS_INSTALL_COMPONENT})
  # The desktop entry's Icon=korvex-lvs, at the sizes the theme looks up, and scalable.
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/hicolor/${size}x${size}/apps/korvex-lvs.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            COMPONENT ${LVS_INSTALL_COMPONENT})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/korvex-lvs.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ${LVS_INSTALL_COMPONENT})
  # Debian wants the licence as the package's copyright file.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright
          COMPONENT ${LVS_INSTALL_COMPONENT})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${lvs_docdir} RENAME LICENSE.txt
          COMPONENT ${LVS_INSTALL_COMPONENT})
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # windeployqt does not run on a Linux host, so Qt's deploy script cannot be used: the folder gets
  # the Qt DLLs the programs link, the platform and style plugins Qt loads at run time, and the
  # MinGW runtime.
  set(lvs_qt_dlls)
  foreach(module Core Gui Network Widgets)
    list(APPEND lvs_qt_dlls $<TARGET_FILE:Qt6::${module}>)
  endforeach()
  install(FILES ${lvs_qt_dlls} DESTINATION ${lvs_bindir} COMPONENT ${LVS_INSTALL_COMPONENT})
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION ${lvs_bindir}/platforms
          COMPONENT ${LVS_INSTALL_COMPONENT})
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION ${lvs_bindir}/styles
          COMPONENT ${LVS_INSTALL_COMPONENT})
  install(FILES ${LVS_QTBASE_RU_QM} DESTINATION ${lvs_bindir}/translations COMPONENT ${LVS_INSTALL_COMPONENT})
  # The licences of what the folder ships besides our own, taken from the Debian packages the
  # build used (scripts/windows installs them): Qt under the LGPL 3 (which builds on the GPL 3),
  # Debian's account of qtbase's parts with the texts of the bundled zlib, PCRE2, libpng, FreeType
  # and HarfBuzz, the translations' account, the MinGW runtime's (GPL 3 with the GCC Runtime Library
  # Exception 3.1) and winpthreads'. scripts/windows adds the note on Qt's version and source.
  set(lvs_licence_files
      "/usr/share/common-licenses/LGPL-3|LGPL-3.0.txt|base-files"
      "/usr/share/common-licenses/GPL-3|GPL-3.0.txt|base-files"
      "/usr/share/doc/libqt6core6/copyright|Qt-copyright.txt|libqt6core6"
      "/usr/share/doc/qt6-translations-l10n/copyright|Qt-translations-copyright.txt|qt6-translations-l10n"
      "/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright|MinGW-gcc-runtime-copyright.txt|gcc-mingw-w64-x86-64-posix-runtime"
      "/usr/share/doc/mingw-w64-x86-64-dev/copyright|MinGW-winpthreads-copyright.txt|mingw-w64-x86-64-dev")
  foreach(entry ${lvs_licence_files})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 from)
    list(GET entry 1 name)
    list(GET entry 2 package)
    if(NOT EXISTS "${from}")
      message(FATAL_ERROR "${from} is missing: the ZIP needs it as licenses/${name} (Debian package ${package})")
    endif()
    install(FILES "${from}" DESTINATION ${lvs_docdir}/licenses RENAME ${name} COMPONENT ${LVS_INSTALL_COMPONENT})
  endforeach()

  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE lvs_dll_path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${lvs_dll_path}" OR NOT EXISTS "${lvs_dll_path}")
      message(FATAL_ERROR "The MinGW runtime ${dll} is not where ${CMAKE_CXX_COMPILER} says")
    endif()
    file(REAL_PATH "${lvs_dll_path}" lvs_dll_path)
    install(FILES ${lvs_dll_path} DESTINATION ${lvs_bindir} COMPONENT ${LVS_INSTALL_COMPONENT})
  endforeach()
elseif(WIN32 AND COMMAND qt_generate_deploy_app_script)
  # On Windows itself Qt's deploy script runs windeployqt at install time. Qt 6.3 and 6.4 name the
  # output variable FILENAME_VARIABLE.
  if(Qt6_VERSION VERSION_GREATER_EQUAL 6.5)
    qt_generate_deploy_app_script(TARGET korvex-lvs OUTPUT_SCRIPT lvs_deploy_script NO_UNSUPPORTED_PLATFORM_ERROR)
  else()
    qt_generate_deploy_app_script(TARGET korvex-lvs FILENAME_VARIABLE lvs_deploy_script
                                  NO_UNSUPPORTED_PLATFORM_ERROR)
  endif()
  install(SCRIPT ${lvs_deploy_script} COMPONENT ${LVS_INSTALL_COMPONENT})
endif()

set(LVS_PACKAGE_MAINTAINER "korvex-lvs maintainers <maintainers@users.noreply.c-seed-e4e4d40c.example>"
    CACHE STRING "Maintainer field of the .deb package")

set(CPACK_PACKAGE_NAME korvex-lvs)
set(CPACK_PACKAGE_VERSION ${CMAKE_PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "korvex-lvs")
set(CPACK_PACKAGE_CONTACT "${LVS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Virtual LVS network controller for the Vector computer emulator")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop tool that plays the local-network (LVS) controller for an emulator of the Vector
computer. The emulator carries the network adapter's I/O ports 5, 6 and 7 over three TCP
connections (127.0.0.1:30360-30362); the tool listens for them and sends a ROM image of up to
48,895 bytes to the emulated machine's load-from-network routine.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${CMAKE_PROJECT_NAME};${LVS_INSTALL_COMPONENT};/")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LVS_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps finds the Qt, C++ and C libraries the program links; the platform plugins are loaded
  # at run time, so no linker dependency names them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # fonts-wine holds the System and Tahoma families the window is drawn for; the program loads them
  # from their folder. qt6-translations-l10n has Qt's own texts in Russian, for the Russian window.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-wine, qt6-translations-l10n")
  # Without a desktop session the program runs under xvfb-run, as its README and its message say.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xvfb")
elseif(WIN32)
  set(CPACK_GENERATOR ZIP)
endif()

include(CPack)
