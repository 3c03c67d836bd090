# Every system DLL that is not on the list below is loaded on its first call
# instead of at start: -L puts delay-import libraries of the same names (made
# by delay_imports.py from the toolchain's) ahead of the toolchain's, so every
# program of the Windows build, and every -l of a dependency, links them.
# KERNEL32, msvcrt, ADVAPI32 and WS2_32 stay ordinary imports: known DLLs,
# free at start. Loading a DLL late also keeps it from being found beside the
# program; the updater's loader hook (src/driver/dll_search.cpp) chooses where.
set(UPDATER_DELAY_LOADED
  user32:USER32.dll comctl32:COMCTL32.dll gdi32:GDI32.dll crypt32:CRYPT32.dll
  bcrypt:bcrypt.dll secur32:Secur32.dll wldap32:WLDAP32.dll normaliz:Normaliz.dll
  shell32:SHELL32.dll ole32:ole32.dll iphlpapi:IPHLPAPI.DLL)

set(_dir "${CMAKE_BINARY_DIR}/delayload")
set(_script "${CMAKE_CURRENT_LIST_DIR}/delay_imports.py")
file(MAKE_DIRECTORY "${_dir}")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(UPDATER_MINGW_NM i686-w64-mingw32-nm REQUIRED)
find_program(UPDATER_MINGW_AS i686-w64-mingw32-as REQUIRED)
find_program(UPDATER_MINGW_AR i686-w64-mingw32-ar REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_script}")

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
  if(NOT EXISTS "${_out}" OR "${_script}" IS_NEWER_THAN "${_out}"
     OR "${_system_lib}" IS_NEWER_THAN "${_out}")
    execute_process(
      COMMAND "${Python3_EXECUTABLE}" "${_script}" "${UPDATER_MINGW_NM}" "${UPDATER_MINGW_AS}"
              "${UPDATER_MINGW_AR}" "${_system_lib}" "${_dll}" "${_out}"
      RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      file(REMOVE "${_out}")
      message(FATAL_ERROR "could not make the delay-import library for ${_dll}")
    endif()
  endif()
endforeach()

add_link_options("-L${_dir}")
