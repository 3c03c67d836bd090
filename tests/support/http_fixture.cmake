# CTest fixtures shared by the net, verify and update tests:
#   updater_keys  test keys, certificates and signatures made with openssl by the
#                 one key maker (keys_make.py) in test-keys/
#   updater_http  one scriptable HTTP(S) server (http_server.py) for the whole
#                 run; its ports are in test-http/port
# A test that needs them: PROPERTIES FIXTURES_REQUIRED updater_http (which brings updater_keys)
# and target_link_libraries(... updater_http_client).

# Set in every directory that includes this file; the tests below only once.
set(UPDATER_TEST_KEYS_DIR "${CMAKE_BINARY_DIR}/test-keys")
set(UPDATER_TEST_HTTP_DIR "${CMAKE_BINARY_DIR}/test-http")
include_guard(GLOBAL)
set(_support "${PROJECT_SOURCE_DIR}/tests/support")

add_test(NAME updater_keys_make
         COMMAND ${Python3_EXECUTABLE} "${_support}/keys_make.py" "${UPDATER_TEST_KEYS_DIR}")
set_tests_properties(updater_keys_make PROPERTIES FIXTURES_SETUP updater_keys TIMEOUT 120)

add_test(NAME updater_http_start
         COMMAND ${Python3_EXECUTABLE} "${_support}/http_server.py" start
                 --state-dir "${UPDATER_TEST_HTTP_DIR}" --keys-dir "${UPDATER_TEST_KEYS_DIR}"
                 --cert "${UPDATER_TEST_KEYS_DIR}/server.pem"
                 --key "${UPDATER_TEST_KEYS_DIR}/server.key")
set_tests_properties(updater_http_start PROPERTIES FIXTURES_SETUP updater_http
                     FIXTURES_REQUIRED updater_keys TIMEOUT 60)

add_test(NAME updater_http_stop
         COMMAND ${Python3_EXECUTABLE} "${_support}/http_server.py" stop
                 --state-dir "${UPDATER_TEST_HTTP_DIR}")
set_tests_properties(updater_http_stop PROPERTIES FIXTURES_CLEANUP updater_http TIMEOUT 60)

# The C++ side: reads the port file and scripts the server over HTTP.
add_library(updater_http_client INTERFACE)
target_link_libraries(updater_http_client INTERFACE test_support updater::curl)
target_compile_definitions(updater_http_client INTERFACE
  UPDATER_TEST_KEYS_DIR="${UPDATER_TEST_KEYS_DIR}"
  UPDATER_TEST_HTTP_DIR="${UPDATER_TEST_HTTP_DIR}")
