# The dashboard page compiled into the server: its own files
# (brivet_core/server/dashboard/) and the charting library, installed from
# npm as pinned in brivet_core/server/dashboard/package-lock.json into the
# build tree (never the repo), all turned into one generated source of byte
# arrays. Sets BRIVET_DASHBOARD_ASSETS_CPP.

include(${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake)

set(_page ${PROJECT_SOURCE_DIR}/brivet_core/server/dashboard)
set(_npm_dir ${PROJECT_BINARY_DIR}/dashboard_npm)
brivet_npm_ci(${_page} ${_npm_dir} "the dashboard's charting library")
set(_stamp ${BRIVET_NPM_STAMP})

# url path, kind (html, css or js), file
set(_assets
  "/dashboard,html,${_page}/index.html"
  "/dashboard/static/dashboard.css,css,${_page}/dashboard.css"
  "/dashboard/static/dashboard.js,js,${_page}/dashboard.js"
  "/dashboard/static/chart.umd.min.js,js,${_npm_dir}/node_modules/chart.js/dist/chart.umd.min.js")
set(_files "")
foreach(_a IN LISTS _assets)
  string(REPLACE "," ";" _parts "${_a}")
  list(GET _parts 2 _file)
  list(APPEND _files ${_file})
endforeach()
string(REPLACE ";" "|" _entries "${_assets}")

set(BRIVET_DASHBOARD_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/dashboard_assets_data.cpp)
add_custom_command(
  OUTPUT ${BRIVET_DASHBOARD_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${BRIVET_DASHBOARD_ASSETS_CPP} "-DENTRIES=${_entries}"
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${_files} ${_stamp} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Compiling the dashboard page into the server"
  VERBATIM)
