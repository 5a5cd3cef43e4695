# The interface's build output, embedded into the desktop program as a brotli-compressed table.
#
# TIDEWELL_UI_DIST_DIR names the folder to embed. Left empty, it is the output of the target
# tidewell_ui_dist (`npm run build` of ui/, into this build tree so that build trees never write
# over each other's output) when ui/package.json exists, else a stand-in page. The table is
# regenerated only when a file or folder of what it embeds changes, and compiled only when its
# content changed.

set(TIDEWELL_UI_DIST_DIR "" CACHE PATH "Folder embedded as the interface (empty: the ui project's build)")
set(TIDEWELL_EXTENSION_ARCHIVE "" CACHE FILEPATH
  "Browser-extension archive embedded as /downloads/quorlink-extension.zip (empty: none)")
set(TIDEWELL_EMBEDDED_ASSET_BUDGET 275000 CACHE STRING
  "Most compressed bytes the embedded interface may take, the extension archive not counted")

set(TIDEWELL_UI_DIST_STAMP "")
if(TIDEWELL_UI_DIST_DIR)
  set(TIDEWELL_EMBEDDED_ASSET_DIR ${TIDEWELL_UI_DIST_DIR})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/ui/package.json)
  find_program(TIDEWELL_NPM npm REQUIRED)
  set(TIDEWELL_EMBEDDED_ASSET_DIR ${PROJECT_BINARY_DIR}/ui/dist)
  set(TIDEWELL_UI_DIST_STAMP ${PROJECT_BINARY_DIR}/ui/dist.stamp)
  # What the interface build reads; its own output, tests and installed packages are not inputs.
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/ui/src/* ${PROJECT_SOURCE_DIR}/ui/public/*)
  file(GLOB ui_top_inputs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/ui/*.html ${PROJECT_SOURCE_DIR}/ui/*.json ${PROJECT_SOURCE_DIR}/ui/*.ts
    ${PROJECT_SOURCE_DIR}/ui/*.js ${PROJECT_SOURCE_DIR}/ui/*.mjs)
  # Each build tree writes its own folder, so the builds of several trees may run at once: the
  # bundler's one-build-per-project lock is bypassed.
  add_custom_command(OUTPUT ${TIDEWELL_UI_DIST_STAMP}
    COMMAND ${TIDEWELL_NPM} run --silent build -- --outDir ${TIDEWELL_EMBEDDED_ASSET_DIR} --emptyOutDir --bypass-lock
    COMMAND ${CMAKE_COMMAND} -E touch ${TIDEWELL_UI_DIST_STAMP}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui
    DEPENDS ${ui_inputs} ${ui_top_inputs}
    COMMENT "Building the interface (ui/) into ${TIDEWELL_EMBEDDED_ASSET_DIR}"
    VERBATIM)
  add_custom_target(tidewell_ui_dist DEPENDS ${TIDEWELL_UI_DIST_STAMP})
else()
  set(TIDEWELL_EMBEDDED_ASSET_DIR ${PROJECT_SOURCE_DIR}/desktop/context/fallback_ui)
endif()

# The browser extension's archive: the one named by TIDEWELL_EXTENSION_ARCHIVE, else the build of
# extension/ into this build tree (its packer needs Node only, no installed packages).
set(TIDEWELL_EXTENSION_ARCHIVE_FILE ${TIDEWELL_EXTENSION_ARCHIVE})
if(NOT TIDEWELL_EXTENSION_ARCHIVE_FILE AND EXISTS ${PROJECT_SOURCE_DIR}/extension/package.json)
  find_program(TIDEWELL_NODE node REQUIRED)
  set(TIDEWELL_EXTENSION_ARCHIVE_FILE ${PROJECT_BINARY_DIR}/extension/quorlink-extension.zip)
  file(GLOB_RECURSE extension_inputs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/extension/src/* ${PROJECT_SOURCE_DIR}/extension/scripts/*)
  add_custom_command(OUTPUT ${TIDEWELL_EXTENSION_ARCHIVE_FILE}
    COMMAND ${TIDEWELL_NODE} scripts/build.mjs --out ${TIDEWELL_EXTENSION_ARCHIVE_FILE}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/extension
    DEPENDS ${extension_inputs}
    COMMENT "Packing the browser extension (extension/) into ${TIDEWELL_EXTENSION_ARCHIVE_FILE}"
    VERBATIM)
  add_custom_target(tidewell_extension_zip DEPENDS ${TIDEWELL_EXTENSION_ARCHIVE_FILE})
endif()

# Adds the generated table to `target`. The built-in web site serves the same files from
# "dist" beside the executables, so the packer mirrors them there.
function(tidewell_embed_assets target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(table ${out}/embedded_asset_table.cpp)
  set(stamp ${out}/embedded_asset_table.stamp)
  set(archive_args "")
  if(TIDEWELL_EXTENSION_ARCHIVE_FILE)
    set(archive_args --extension-archive ${TIDEWELL_EXTENSION_ARCHIVE_FILE})
  endif()
  add_custom_command(OUTPUT ${stamp}
    BYPRODUCTS ${table}
    COMMAND tidewell_asset_pack
      --root ${TIDEWELL_EMBEDDED_ASSET_DIR}
      --output ${table}
      --stamp ${stamp}
      --depfile ${out}/embedded_asset_table.d
      ${archive_args}
      --budget ${TIDEWELL_EMBEDDED_ASSET_BUDGET}
      --mirror ${TIDEWELL_BINARY_DIR}/dist
    DEPENDS tidewell_asset_pack ${TIDEWELL_UI_DIST_STAMP} ${TIDEWELL_EXTENSION_ARCHIVE_FILE}
    DEPFILE ${out}/embedded_asset_table.d
    COMMENT "Packing the embedded interface from ${TIDEWELL_EMBEDDED_ASSET_DIR}"
    VERBATIM)
  add_custom_target(${target}_asset_table DEPENDS ${stamp})
  if(TARGET tidewell_ui_dist)
    add_dependencies(${target}_asset_table tidewell_ui_dist)
  endif()
  if(TARGET tidewell_extension_zip)
    add_dependencies(${target}_asset_table tidewell_extension_zip)
  endif()
  target_sources(${target} PRIVATE ${table})
  add_dependencies(${target} ${target}_asset_table)
  # The table is data in string literals; the shared precompiled header would only slow it down.
  set_source_files_properties(${table} PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON)
endfunction()
