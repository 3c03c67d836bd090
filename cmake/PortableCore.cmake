# The portable core: the settings and manifests, the update check and its
# files, the transfer and the signature check. One list of its sources and one
# way to make a library of them: the product's build (updater_core, linked by
# the product, the tests and the publisher's tool), the fuzz targets and the
# benchmarks each make theirs with their own flags from this list.
set(UPDATER_CORE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
if(WIN32)
  set(_core_platform src/update/files_win.cpp src/net/post_message_win32.cpp)
else()
  set(_core_platform src/update/files_posix.cpp src/net/post_message_native.cpp)
endif()
set(UPDATER_CORE_SOURCES "")
foreach(_source
    src/update/config.cpp src/update/manifest.cpp src/update/read_json.cpp
    src/update/update_check.cpp src/net/fetch.cpp src/net/printable.cpp
    src/verify/signature.cpp ${_core_platform})
  list(APPEND UPDATER_CORE_SOURCES "${UPDATER_CORE_DIR}/${_source}")
endforeach()

# updater_add_core_library(NAME): a static library of the core's sources
# with their include folders and libraries.
function(updater_add_core_library name)
  add_library(${name} STATIC ${UPDATER_CORE_SOURCES})
  target_include_directories(${name} PUBLIC "${UPDATER_CORE_DIR}/include" "${UPDATER_CORE_DIR}/src")
  target_link_libraries(${name} PUBLIC updater::curl updater::crypto updater::json)
  if(WIN32)
    # The progress posts (PostMessageW) and the file calls.
    target_link_libraries(${name} PRIVATE user32 kernel32)
  endif()
endfunction()
