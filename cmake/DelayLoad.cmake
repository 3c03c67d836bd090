# The system DLLs that updater.exe loads on its first call into them instead
# of at its start. KERNEL32, msvcrt, ADVAPI32 and WS2_32 stay ordinary
# imports: known DLLs, free at start. Loading a DLL late also keeps it from
# being found beside the program; the updater's loader hook
# (src/driver/dll_search.cpp) chooses where it comes from.
#
# This is the one list of them: the planted-DLL test plants a twin of each
# (tests/support/planted_dll) and reads the names from UPDATER_DELAY_LOADED_DLLS.
# Each entry is the toolchain's import library's name and the DLL's.
set(UPDATER_DELAY_LOADED
  user32:USER32.dll comctl32:COMCTL32.dll gdi32:GDI32.dll crypt32:CRYPT32.dll
  bcrypt:bcrypt.dll secur32:Secur32.dll wldap32:WLDAP32.dll normaliz:Normaliz.dll
  shell32:SHELL32.dll ole32:ole32.dll iphlpapi:IPHLPAPI.DLL)

# The same DLLs by file name, lower case: user32.dll;comctl32.dll;...
set(UPDATER_DELAY_LOADED_DLLS "")
foreach(_entry IN LISTS UPDATER_DELAY_LOADED)
  string(REGEX REPLACE "^[^:]*:" "" _dll "${_entry}")
  string(TOLOWER "${_dll}" _dll)
  list(APPEND UPDATER_DELAY_LOADED_DLLS "${_dll}")
endforeach()

# For each, a delay-import library of the same name as the toolchain's
# (libuser32.a), written by delay_imports.py from the toolchain's own: the
# same function symbols, each slot filled on its first call through the C
# runtime's __delayLoadHelper2. The toolchain's `dlltool -y` libraries are
# not used: their slots crash at the first call. Built by the build, from the
# toolchain's library and the script, into a folder that only the targets
# given to updater_link_delay_loaded search ahead of the toolchain's; every
# other program links the toolchain's ordinary import libraries.
set(_dir "${CMAKE_BINARY_DIR}/delayload")
set(_script "${CMAKE_CURRENT_LIST_DIR}/delay_imports.py")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(UPDATER_MINGW_NM i686-w64-mingw32-nm REQUIRED)
find_program(UPDATER_MINGW_AS i686-w64-mingw32-as REQUIRED)
find_program(UPDATER_MINGW_AR i686-w64-mingw32-ar REQUIRED)

set(_outputs "")
foreach(_entry IN LISTS UPDATER_DELAY_LOADED)
  string(REPLACE ":" ";" _entry "${_entry}")
  list(GET _entry 0 _lib)
  list(GET _entry 1 _dll)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=lib${_lib}.a
                  OUTPUT_VARIABLE _system_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_system_lib}" OR NOT EXISTS "${_system_lib}")
    message(FATAL_ERROR "the toolchain has no lib${_lib}.a")
  endif()
  set(_out "${_dir}/lib${_lib}.a")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_dir}"
    COMMAND Python3::Interpreter "${_script}" "${UPDATER_MINGW_NM}" "${UPDATER_MINGW_AS}"
            "${UPDATER_MINGW_AR}" "${_system_lib}" "${_dll}" "${_out}"
    DEPENDS "${_script}" "${_system_lib}"
    COMMENT "Delay-import library for ${_dll}"
    VERBATIM)
  list(APPEND _outputs "${_out}")
endforeach()
add_custom_target(delay_import_libraries DEPENDS ${_outputs})
set(UPDATER_DELAY_IMPORT_DIR "${_dir}")
set(UPDATER_DELAY_IMPORT_LIBRARIES "${_outputs}")

# Makes target load the listed DLLs late: its link searches the delay-import
# libraries first (for its own -l and every one its dependencies bring), and
# relinks when one of them changes.
function(updater_link_delay_loaded target)
  add_dependencies(${target} delay_import_libraries)
  target_link_options(${target} PRIVATE "-L${UPDATER_DELAY_IMPORT_DIR}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${UPDATER_DELAY_IMPORT_LIBRARIES})
endfunction()
