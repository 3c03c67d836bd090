# libcurl, libcrypto and nlohmann/json as imported targets:
#   updater::curl, updater::crypto, updater::json
if(WIN32)
  set(_p "${UPDATER_DEPS_PREFIX}")
  foreach(_f lib/libcurl.a lib/libcrypto.a include/nlohmann/json.hpp)
    if(NOT EXISTS "${_p}/${_f}")
      message(FATAL_ERROR "${_p}/${_f} is missing: run scripts/setup.sh first")
    endif()
  endforeach()

  add_library(updater::crypto STATIC IMPORTED GLOBAL)
  set_target_properties(updater::crypto PROPERTIES
    IMPORTED_LOCATION "${_p}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")

  add_library(updater::curl STATIC IMPORTED GLOBAL)
  set_target_properties(updater::curl PROPERTIES
    IMPORTED_LOCATION "${_p}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/include"
    INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32;wldap32;normaliz")

  add_library(updater::json INTERFACE IMPORTED GLOBAL)
  set_target_properties(updater::json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/include")
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(updater::curl ALIAS CURL::libcurl)
  add_library(updater::crypto ALIAS OpenSSL::Crypto)
  add_library(updater::json ALIAS nlohmann_json::nlohmann_json)
endif()
