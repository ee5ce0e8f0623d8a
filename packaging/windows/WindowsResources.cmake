# lvs_windows_resources(TARGET DESCRIPTION): the program's icon, version information from the
# project's version and its application manifest, compiled in by windres (CMake's RC language).
function(lvs_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(LVS_RC_NAME ${target})
  set(LVS_RC_FILE ${target}.exe)
  set(LVS_RC_DESCRIPTION "${description}")
  set(LVS_RC_ICON ${PROJECT_SOURCE_DIR}/packaging/icons/korvex-lvs.ico)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE LVS_RC_COPYRIGHT REGEX "^Copyright" LIMIT_COUNT 1)
  set(LVS_RC_COPYRIGHT "${LVS_RC_COPYRIGHT}. MIT License")
  set(dir ${CMAKE_BINARY_DIR}/windows-resources)
  set(LVS_RC_MANIFEST ${dir}/${target}.manifest)
  set(here ${PROJECT_SOURCE_DIR}/packaging/windows)
  configure_file(${here}/program.manifest.in ${LVS_RC_MANIFEST} @ONLY)
  configure_file(${here}/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  # windres does not follow what the .rc names; a changed icon or manifest must rebuild it.
  set_source_files_properties(${dir}/${target}.rc TARGET_DIRECTORY ${target} PROPERTIES
                              OBJECT_DEPENDS "${LVS_RC_ICON};${LVS_RC_MANIFEST}")
endfunction()
