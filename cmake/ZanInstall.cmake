# Install rules: programs in the GNU install directories, our platform
# libraries in a private library directory that only our programs find
# (through their $ORIGIN-relative run path), the configuration file, the
# systemd unit, the manual pages and the Debian package (cmake/ZanPackage.cmake).
#
# Included once, after every target exists; it only names targets, so a
# target that is not built (yet) is skipped.

include(GNUInstallDirs)

# Shared libraries of the platform layer, shipped in the private directory;
# targets that do not exist are skipped. Add the target of a new platform
# library or plug-in here.
set(ZAN_PRIVATE_LIBRARY_TARGETS
    sslserver # listener library, libsslserver.so
    quarncom # component runtime, libquarncom.so
    bonjouradvertiser # DNS-SD plug-in, libbonjouradvertiser.so
)
set(ZAN_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/zan")

# The unit must live where the system's service manager looks: /lib on Debian
# 12 for a /usr install, beside the prefix otherwise (a staging install).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_zan_unitdir_default "/lib/systemd/system")
else()
  set(_zan_unitdir_default "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(ZAN_SYSTEMD_UNITDIR "${_zan_unitdir_default}" CACHE PATH "Directory of the systemd unit")
set(ZAN_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/zanagent")
set(ZAN_HELPERDIR "${CMAKE_INSTALL_LIBEXECDIR}/zanagent")
set(ZAN_FULL_HELPERDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/zanagent")

# Version of the package: the agent's version string.
file(GLOB_RECURSE _zan_agent_units ${CMAKE_SOURCE_DIR}/agent/*ZANAgent.cpp)
set(ZAN_VERSION "0.0.0")
foreach(_unit ${_zan_agent_units})
  file(STRINGS ${_unit} _line REGEX "kAgentVersion\\[\\] = \"[0-9.]+\"")
  if(_line MATCHES "\"([0-9.]+)\"")
    set(ZAN_VERSION "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Run paths, relative to where each file lands.
foreach(_dir BINDIR SBINDIR)
  file(RELATIVE_PATH _rel "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${_dir}}"
       "${CMAKE_INSTALL_PREFIX}/${ZAN_PRIVATE_LIBDIR}")
  set(_zan_rpath_${_dir} "$ORIGIN/${_rel}")
endforeach()

set(ZAN_INSTALLED_LIBRARY_TARGETS "")
foreach(_lib ${ZAN_PRIVATE_LIBRARY_TARGETS})
  if(TARGET ${_lib})
    set_target_properties(${_lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${_lib} LIBRARY DESTINATION ${ZAN_PRIVATE_LIBDIR} NAMELINK_SKIP)
    list(APPEND ZAN_INSTALLED_LIBRARY_TARGETS ${_lib})
  endif()
endforeach()

foreach(_prog zanagent:SBINDIR orderflip:BINDIR blockseal:BINDIR)
  string(REPLACE ":" ";" _pair ${_prog})
  list(GET _pair 0 _target)
  list(GET _pair 1 _dir)
  if(TARGET ${_target})
    set_target_properties(${_target} PROPERTIES INSTALL_RPATH "${_zan_rpath_${_dir}}")
    install(TARGETS ${_target} RUNTIME DESTINATION ${CMAKE_INSTALL_${_dir}})
  endif()
endforeach()

# The configuration holds the TLS key password when that is set: not for
# everybody's eyes. The agent reads it as root before it drops privileges.
install(FILES ${CMAKE_SOURCE_DIR}/dist/zanagent.conf DESTINATION ${ZAN_CONFDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

if(TARGET zanagent)
  configure_file(${CMAKE_SOURCE_DIR}/dist/zanagent.service.in
                 ${CMAKE_BINARY_DIR}/dist/zanagent.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/dist/zanagent.service DESTINATION ${ZAN_SYSTEMD_UNITDIR})
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/dist/zanagent-pidfile DESTINATION ${ZAN_HELPERDIR})
endif()

# Manual pages, compressed as Debian ships them.
set(_zan_manpages zanagent.8 zanagent.conf.5 orderflip.1 blockseal.1)
set(_zan_man_outputs "")
foreach(_page ${_zan_manpages})
  set(_out ${CMAKE_BINARY_DIR}/man/${_page}.gz)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/man/${_page} > ${_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${_page}
    VERBATIM)
  list(APPEND _zan_man_outputs ${_out})
  string(REGEX MATCH "[0-9]$" _section ${_page})
  install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()

# Debian's changelog and copyright notice, in the package's documentation.
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_BINARY_DIR}/dist/changelog
               @ONLY)
set(_zan_changelog ${CMAKE_BINARY_DIR}/dist/changelog.gz)
add_custom_command(
  OUTPUT ${_zan_changelog}
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/dist/changelog > ${_zan_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog
  VERBATIM)
add_custom_target(zan_dist_files ALL DEPENDS ${_zan_man_outputs} ${_zan_changelog})

# Everything the install rules take, for a build of the installed files only
# (scripts/package.sh).
add_custom_target(zan_install_files)
add_dependencies(zan_install_files zan_dist_files)
foreach(_target ${ZAN_INSTALLED_LIBRARY_TARGETS} zanagent orderflip blockseal)
  if(TARGET ${_target})
    add_dependencies(zan_install_files ${_target})
  endif()
endforeach()
install(FILES ${_zan_changelog} ${CMAKE_SOURCE_DIR}/dist/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zanagent)

include(${CMAKE_CURRENT_LIST_DIR}/ZanPackage.cmake)
