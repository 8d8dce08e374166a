# Application bundles assembled by the build.
#
#   zarvek_add_installer_bundle(TARGET <executable target> [TEST_HOOKS])
#     After the build, ${PROJECT_BINARY_DIR}/bundles/Zarvek Installer.app
#     holds Contents/Info.plist (identifier com.jmq.zarvekinstaller),
#     Contents/MacOS/<the executable's file name>,
#     Contents/MacOS/tools/{ditto,hdiutil,xattr,codesign,PlistBuddy},
#     Contents/Resources/config.plist, the <lang>.lproj tables and
#     inskinV2/MainWnd/bg1..3[.RTL][@2x].jpg and icon.png. Target:
#     zarvek_installer_bundle (in ALL).
#     TEST_HOOKS: the test build of the installer instead (an executable that
#     lets the environment answer its alerts), laid out the same in
#     ${PROJECT_BINARY_DIR}/bundles/test-hooks/Zarvek Installer.app with the
#     identifier com.example.zarvekinstaller.test-hooks, so that it never
#     meets the product as another copy of itself. Target:
#     zarvek_test_hooks_installer_bundle (in ALL). Never shipped.
#     Call each form once, from the folder that defines the executable; the
#     resources are gathered when the whole project has been read.
#
#   zarvek_bundle_info_plist(OUTPUT <file> IDENTIFIER <id> NAME <name>
#                            EXECUTABLE <file name> VERSION <version>
#                            [DEVELOPMENT_REGION <region>])
#     Writes an Info.plist at generate time; EXECUTABLE may hold generator
#     expressions.
#
#   zarvek_assemble_bundle(<target> BUNDLE <path/X.app> ENTRIES <entry>...
#                          [DEPENDS <files or targets>...])
#     Re-assembles the bundle whenever a dependency changes. Entries are
#     "copy|<source file>|<folder in the bundle>" and
#     "link|<link text>|<path in the bundle>"; sources may be generator
#     expressions such as $<TARGET_FILE:tgt>. DEPENDS must name every input.

set(_ZARVEK_BUNDLE_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/bundles")

# The tool stand-ins copied into the installer bundle (tools/).
set(_ZARVEK_BUNDLED_TOOLS zarvek_ditto zarvek_hdiutil zarvek_xattr zarvek_codesign zarvek_plistbuddy)

function(zarvek_bundle_info_plist)
  cmake_parse_arguments(ARG "" "OUTPUT;IDENTIFIER;NAME;EXECUTABLE;VERSION;DEVELOPMENT_REGION" ""
                        ${ARGN})
  foreach(required OUTPUT IDENTIFIER NAME EXECUTABLE VERSION)
    if(NOT ARG_${required})
      message(FATAL_ERROR "zarvek_bundle_info_plist: ${required} missing")
    endif()
  endforeach()
  if(NOT ARG_DEVELOPMENT_REGION)
    set(ARG_DEVELOPMENT_REGION en)
  endif()
  set(BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  set(BUNDLE_NAME "${ARG_NAME}")
  set(BUNDLE_EXECUTABLE "${ARG_EXECUTABLE}")
  set(BUNDLE_VERSION "${ARG_VERSION}")
  set(BUNDLE_DEVELOPMENT_REGION "${ARG_DEVELOPMENT_REGION}")
  configure_file("${_ZARVEK_BUNDLE_TEMPLATES}/Info.plist.in" "${ARG_OUTPUT}.in" @ONLY)
  file(GENERATE OUTPUT "${ARG_OUTPUT}" INPUT "${ARG_OUTPUT}.in")
endfunction()

function(zarvek_assemble_bundle name)
  cmake_parse_arguments(ARG "" "BUNDLE" "ENTRIES;DEPENDS" ${ARGN})
  if(NOT ARG_BUNDLE OR NOT ARG_ENTRIES)
    message(FATAL_ERROR "zarvek_assemble_bundle(${name}): BUNDLE and ENTRIES are required")
  endif()
  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp")
  string(JOIN "\n" content ${ARG_ENTRIES})
  file(GENERATE OUTPUT "${manifest}" CONTENT "${content}\n")
  add_custom_command(
      OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${manifest}" "-DBUNDLE=${ARG_BUNDLE}"
              "-DSTAMP=${stamp}" -P "${_ZARVEK_BUNDLE_TEMPLATES}/AssembleBundle.cmake"
      DEPENDS "${manifest}" "${_ZARVEK_BUNDLE_TEMPLATES}/AssembleBundle.cmake" ${ARG_DEPENDS}
      COMMENT "Assembling ${ARG_BUNDLE}"
      VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${stamp}")
endfunction()

# Per variant of the installer bundle: the global property holding its
# executable target, its bundle target, its folder and its identifier.
set(_ZARVEK_INSTALLER_VARIANT_product
    _ZARVEK_INSTALLER_BUNDLE_TARGET zarvek_installer_bundle
    "bundles" com.jmq.zarvekinstaller)
set(_ZARVEK_INSTALLER_VARIANT_test-hooks
    _ZARVEK_TEST_HOOKS_INSTALLER_BUNDLE_TARGET zarvek_test_hooks_installer_bundle
    "bundles/test-hooks" com.example.zarvekinstaller.test-hooks)

function(zarvek_add_installer_bundle)
  cmake_parse_arguments(ARG "TEST_HOOKS" "TARGET" "" ${ARGN})
  if(NOT TARGET "${ARG_TARGET}")
    message(FATAL_ERROR "zarvek_add_installer_bundle: TARGET '${ARG_TARGET}' is not a target")
  endif()
  set(variant product)
  if(ARG_TEST_HOOKS)
    set(variant test-hooks)
  endif()
  list(GET _ZARVEK_INSTALLER_VARIANT_${variant} 0 property)
  get_property(scheduled GLOBAL PROPERTY ${property})
  if(scheduled)
    message(FATAL_ERROR "zarvek_add_installer_bundle: already called for ${scheduled}")
  endif()
  set_property(GLOBAL PROPERTY ${property} "${ARG_TARGET}")
  # resources/ is read after src/: gather its files once everything is known.
  # (A deferred call's arguments are read when it runs, hence the property,
  # and the variant written into the call's text.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\"
                 CALL _zarvek_assemble_installer_bundle ${variant})")
endfunction()

function(_zarvek_assemble_installer_bundle variant)
  list(GET _ZARVEK_INSTALLER_VARIANT_${variant} 0 property)
  list(GET _ZARVEK_INSTALLER_VARIANT_${variant} 1 name)
  list(GET _ZARVEK_INSTALLER_VARIANT_${variant} 2 folder)
  list(GET _ZARVEK_INSTALLER_VARIANT_${variant} 3 identifier)
  get_property(exe GLOBAL PROPERTY ${property})
  get_property(config GLOBAL PROPERTY ZARVEK_CONFIG_PLIST)
  get_property(tables GLOBAL PROPERTY ZARVEK_LOCALIZATION_FILES)
  get_property(skins GLOBAL PROPERTY ZARVEK_SKIN_IMAGES)
  if(NOT config OR NOT tables OR NOT skins)
    message(FATAL_ERROR "zarvek_add_installer_bundle: resources/ did not publish config.plist, "
                        "the localisation tables and the skin images")
  endif()
  set(region "${ZARVEK_DEVELOPMENT_LOCALIZATION}")
  set(work "${PROJECT_BINARY_DIR}/bundles/${name}")
  zarvek_bundle_info_plist(
      OUTPUT "${work}/Info.plist"
      IDENTIFIER ${identifier}
      NAME "Zarvek Installer"
      EXECUTABLE "$<TARGET_FILE_NAME:${exe}>"
      VERSION "${PROJECT_VERSION}"
      DEVELOPMENT_REGION "${region}")

  set(entries "copy|${work}/Info.plist|Contents" "copy|$<TARGET_FILE:${exe}>|Contents/MacOS"
              "copy|${config}|Contents/Resources")
  foreach(tool IN LISTS _ZARVEK_BUNDLED_TOOLS)
    if(NOT TARGET ${tool})
      message(FATAL_ERROR "zarvek_add_installer_bundle: tool target ${tool} missing")
    endif()
    list(APPEND entries "copy|$<TARGET_FILE:${tool}>|Contents/MacOS/tools")
  endforeach()
  foreach(table IN LISTS tables)
    get_filename_component(table_folder "${table}" DIRECTORY)
    get_filename_component(table_folder "${table_folder}" NAME)
    list(APPEND entries "copy|${table}|Contents/Resources/${table_folder}")
  endforeach()
  foreach(image IN LISTS skins)
    list(APPEND entries "copy|${image}|Contents/Resources/inskinV2/MainWnd")
  endforeach()

  zarvek_assemble_bundle(${name}
      BUNDLE "${PROJECT_BINARY_DIR}/${folder}/Zarvek Installer.app"
      ENTRIES ${entries}
      DEPENDS ${exe} ${_ZARVEK_BUNDLED_TOOLS} zarvek_skins "${work}/Info.plist" "${config}"
              ${tables} ${skins})

  # The bundle's layout test, when tests are built, runs against the product.
  if(variant STREQUAL "product" AND TARGET installer_bundle_tests)
    add_dependencies(installer_bundle_tests ${name})
    target_compile_definitions(installer_bundle_tests PRIVATE
        ZARVEK_INSTALLER_BUNDLE="${PROJECT_BINARY_DIR}/${folder}/Zarvek Installer.app"
        ZARVEK_INSTALLER_EXECUTABLE="$<TARGET_FILE_NAME:${exe}>")
  endif()
endfunction()
