# Install steps that plain install() rules cannot do. Run by `cmake --install`
# and by CPack with KELVOX_SOURCE and KELVOX_LIBRARY set by the caller.
#
# - The library is copied beside its final name and renamed over it: a
#   running server keeps the old file mapped, and SIGUSR1 afterwards loads
#   the new one. Copying over the old file in place would change the code
#   under the running server.
# - The example configuration goes to the configuration directory only when
#   no file of that name is there: an administrator's files are never
#   overwritten. Its MOTD_FILE names the installed message of the day.
# - The service unit is written with the paths of this prefix.

set(_destdir "$ENV{DESTDIR}")
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(_etc "/etc/kelvox")
else()
  set(_etc "${_prefix}/etc/kelvox")
endif()

# The library, by rename.
set(_libdir "${_destdir}${_prefix}/lib/kelvox")
file(MAKE_DIRECTORY "${_libdir}")
set(_tmp "${_libdir}/.libkelvox.so.new")
file(COPY_FILE "${KELVOX_LIBRARY}" "${_tmp}")
file(CHMOD "${_tmp}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${_tmp}" "${_libdir}/libkelvox.so")
message(STATUS "Installing: ${_libdir}/libkelvox.so (by rename)")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_libdir}/libkelvox.so")

# Configuration, unless already there.
file(MAKE_DIRECTORY "${_destdir}${_etc}")
foreach(_f ircd.conf ircd.motd)
  set(_to "${_destdir}${_etc}/${_f}")
  if(EXISTS "${_to}")
    message(STATUS "Keeping: ${_to}")
    continue()
  endif()
  file(READ "${KELVOX_SOURCE}/conf/${_f}" _text)
  if(_f STREQUAL "ircd.conf")
    string(REPLACE "# Example kelvox configuration, used by `make run`."
           "# kelvox configuration (installed from the example of the source tree)."
           _text "${_text}")
  endif()
  file(WRITE "${_to}" "${_text}")
  file(CHMOD "${_to}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${_to}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_to}")
endforeach()

# The systemd unit, with this prefix's paths.
if(_prefix STREQUAL "/usr")
  set(_unitdir "/lib/systemd/system")
else()
  set(_unitdir "${_prefix}/lib/systemd/system")
endif()
file(READ "${KELVOX_SOURCE}/dist/kelvox.service.in" _unit)
string(REPLACE "@SBINDIR@" "${_prefix}/sbin" _unit "${_unit}")
string(REPLACE "@CONFDIR@" "${_etc}" _unit "${_unit}")
file(MAKE_DIRECTORY "${_destdir}${_unitdir}")
file(WRITE "${_destdir}${_unitdir}/kelvox.service" "${_unit}")
message(STATUS "Installing: ${_destdir}${_unitdir}/kelvox.service")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_destdir}${_unitdir}/kelvox.service")
