# libcurl, libcrypto, nlohmann/json and zlib as imported targets:
#   updater::curl, updater::crypto, updater::crypto_full, updater::json,
#   updater::zlib (for updater-publish, which reads gzip access logs)
if(WIN32)
  set(_p "${UPDATER_DEPS_PREFIX}")
  foreach(_f crypto-updater/lib/libcrypto.a crypto-publisher/lib/libcrypto.a curl/lib/libcurl.a
             include/nlohmann/json.hpp)
    if(NOT EXISTS "${_p}/${_f}")
      message(FATAL_ERROR "${_p}/${_f} is missing: run scripts/setup.sh first")
    endif()
  endforeach()

  # Two builds of libcrypto: the shipped updater's, trimmed to what an
  # RSA-SHA256 check needs, and a fuller one (EC keys among others) for
  # updater-publish, which explains keys it refuses.
  set(_crypto_libs "ws2_32;crypt32;bcrypt;advapi32;user32")
  add_library(updater::crypto_updater STATIC IMPORTED GLOBAL)
  set_target_properties(updater::crypto_updater PROPERTIES
    IMPORTED_LOCATION "${_p}/crypto-updater/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/crypto-updater/include"
    INTERFACE_LINK_LIBRARIES "${_crypto_libs}")
  add_library(updater::crypto_full STATIC IMPORTED GLOBAL)
  set_target_properties(updater::crypto_full PROPERTIES
    IMPORTED_LOCATION "${_p}/crypto-publisher/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/crypto-publisher/include"
    INTERFACE_LINK_LIBRARIES "${_crypto_libs}")

  # updater::crypto is the trimmed build, unless the target being compiled or
  # linked sets UPDATER_FULL_CRYPTO: then every library in its link, the
  # signature check included, links the fuller one, and never both.
  add_library(updater::crypto INTERFACE IMPORTED GLOBAL)
  set(_full "$<BOOL:$<TARGET_PROPERTY:UPDATER_FULL_CRYPTO>>")
  set_target_properties(updater::crypto PROPERTIES
    INTERFACE_LINK_LIBRARIES
      "$<IF:${_full},updater::crypto_full,updater::crypto_updater>")

  add_library(updater::curl STATIC IMPORTED GLOBAL)
  set_target_properties(updater::curl PROPERTIES
    IMPORTED_LOCATION "${_p}/curl/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/curl/include"
    INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32;wldap32;normaliz")

  add_library(updater::json INTERFACE IMPORTED GLOBAL)
  set_target_properties(updater::json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/include")

  # Debian's libz-mingw-w64-dev; the static archive, never its DLL.
  find_library(UPDATER_MINGW_ZLIB NAMES libz.a REQUIRED)
  add_library(updater::zlib STATIC IMPORTED GLOBAL)
  set_target_properties(updater::zlib PROPERTIES IMPORTED_LOCATION "${UPDATER_MINGW_ZLIB}")
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(updater::curl ALIAS CURL::libcurl)
  add_library(updater::crypto ALIAS OpenSSL::Crypto)
  add_library(updater::crypto_full ALIAS OpenSSL::Crypto)
  add_library(updater::json ALIAS nlohmann_json::nlohmann_json)
  find_package(ZLIB REQUIRED)
  add_library(updater::zlib ALIAS ZLIB::ZLIB)
endif()
