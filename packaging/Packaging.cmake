# Install rules and the Debian package. Included at the end of the top-level CMakeLists.txt,
# after every program target exists.
#
# Layout: programs, manual pages and documentation follow the install prefix (so
# `cmake --install BUILD --prefix DIR` puts them under DIR). The configuration file, the
# supervisor's defaults file and the systemd units follow the system's layout when the prefix is
# /usr (/etc/jobrunner, /etc/default, /lib/systemd/system), as the package needs; under any other
# prefix they go to PREFIX/etc/jobrunner, PREFIX/etc/default and PREFIX/lib/systemd/system, where
# systemd also looks for units.
#
# The package: scripts/package.sh configures a Release build with the prefix /usr and runs
# cpack on it.
include(GNUInstallDirs)

set(JOBRUNNER_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(JOBRUNNER_CONF_DESTINATION "/${CMAKE_INSTALL_SYSCONFDIR}/jobrunner")
  set(JOBRUNNER_UNIT_DESTINATION "/lib/systemd/system")
  set(JOBRUNNER_UNIT_CONFIG_EXPR "/${CMAKE_INSTALL_SYSCONFDIR}/jobrunner/jobrunner.conf")
  set(JOBRUNNER_DEFAULTS_DESTINATION "/${CMAKE_INSTALL_SYSCONFDIR}/default")
  set(JOBRUNNER_UNIT_DEFAULTS_EXPR "/${CMAKE_INSTALL_SYSCONFDIR}/default/jobrunner-ha")
else()
  set(JOBRUNNER_CONF_DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/jobrunner")
  set(JOBRUNNER_UNIT_DESTINATION "lib/systemd/system")
  set(JOBRUNNER_UNIT_CONFIG_EXPR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/jobrunner/jobrunner.conf")
  set(JOBRUNNER_DEFAULTS_DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/default")
  set(JOBRUNNER_UNIT_DEFAULTS_EXPR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/default/jobrunner-ha")
endif()

# ---- programs ----
if(TARGET jobrunner)
  install(TARGETS jobrunner RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET jobrunner-check)
  install(TARGETS jobrunner-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- configuration, unit, examples, documentation ----
# The shipped configuration is empty: the language has no comments, and an empty file schedules
# nothing. The examples show what a line looks like.
install(FILES ${JOBRUNNER_PACKAGING_DIR}/jobrunner.conf DESTINATION ${JOBRUNNER_CONF_DESTINATION})

# The unit names the installed daemon and configuration, so it is written at install time, when
# the prefix finally given to `cmake --install` is known.
set(JOBRUNNER_UNIT_OUT ${CMAKE_BINARY_DIR}/packaging/jobrunner.service)
install(CODE "
  set(JOBRUNNER_UNIT_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(JOBRUNNER_UNIT_CONFIG \"${JOBRUNNER_UNIT_CONFIG_EXPR}\")
  configure_file(\"${JOBRUNNER_PACKAGING_DIR}/jobrunner.service.in\" \"${JOBRUNNER_UNIT_OUT}\" @ONLY)
")
install(FILES ${JOBRUNNER_UNIT_OUT} DESTINATION ${JOBRUNNER_UNIT_DESTINATION})

# The supervisor's unit and the options it reads, written the same way. The package ships the unit
# disabled: the plain unit is the default, and the two conflict.
if(TARGET jobrunner-ha)
  set(JOBRUNNER_HA_UNIT_OUT ${CMAKE_BINARY_DIR}/packaging/jobrunner-ha.service)
  install(CODE "
    set(JOBRUNNER_UNIT_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(JOBRUNNER_UNIT_CONFIG \"${JOBRUNNER_UNIT_CONFIG_EXPR}\")
    set(JOBRUNNER_UNIT_DEFAULTS \"${JOBRUNNER_UNIT_DEFAULTS_EXPR}\")
    configure_file(\"${JOBRUNNER_PACKAGING_DIR}/jobrunner-ha.service.in\" \"${JOBRUNNER_HA_UNIT_OUT}\" @ONLY)
  ")
  install(FILES ${JOBRUNNER_HA_UNIT_OUT} DESTINATION ${JOBRUNNER_UNIT_DESTINATION})
  install(FILES ${JOBRUNNER_PACKAGING_DIR}/jobrunner-ha.default
          DESTINATION ${JOBRUNNER_DEFAULTS_DESTINATION} RENAME jobrunner-ha)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/examples/jobrunner.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${JOBRUNNER_PACKAGING_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants the changelog compressed with gzip -9n (no name, no time stamp: the same bytes on
# every build); a native package names it changelog.gz.
find_program(JOBRUNNER_GZIP gzip)
if(JOBRUNNER_GZIP)
  set(JOBRUNNER_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(
    OUTPUT ${JOBRUNNER_CHANGELOG_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${JOBRUNNER_GZIP} -9n -c ${JOBRUNNER_PACKAGING_DIR}/debian/changelog > ${JOBRUNNER_CHANGELOG_GZ}
    DEPENDS ${JOBRUNNER_PACKAGING_DIR}/debian/changelog
    VERBATIM)
  add_custom_target(jobrunner-changelog ALL DEPENDS ${JOBRUNNER_CHANGELOG_GZ})
  install(FILES ${JOBRUNNER_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# ---- manual pages ----
# Written in scdoc (docs/man/NAME.SECTION.scd) and built when scdoc is found; installed gzipped.
find_program(JOBRUNNER_SCDOC scdoc)
file(GLOB JOBRUNNER_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.scd)
if(JOBRUNNER_SCDOC AND JOBRUNNER_GZIP)
  set(JOBRUNNER_MAN_OUTPUTS "")
  foreach(src ${JOBRUNNER_MAN_SOURCES})
    get_filename_component(page ${src} NAME_WLE)          # jobrunner.conf.5
    string(REGEX MATCH "[0-9]$" section ${page})
    set(roff ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(
      OUTPUT ${roff} ${roff}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${JOBRUNNER_SCDOC} < ${src} > ${roff}
      COMMAND ${JOBRUNNER_GZIP} -9n -c ${roff} > ${roff}.gz
      DEPENDS ${src}
      VERBATIM)
    list(APPEND JOBRUNNER_MAN_OUTPUTS ${roff}.gz)
    install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(jobrunner-man ALL DEPENDS ${JOBRUNNER_MAN_OUTPUTS})
else()
  message(STATUS "scdoc not found: the manual pages are neither built nor installed")
endif()

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jobrunner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(JOBRUNNER_PACKAGE_MAINTAINER "jobrunner maintainers <jobrunner@packages.jobrunner.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${JOBRUNNER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${JOBRUNNER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cron-like scheduling daemon with a seconds field")
# The extended description: each line is indented by one blank in the control file.
set(CPACK_PACKAGE_DESCRIPTION
    "jobrunner reads one configuration file in which every line is a cron
expression with a seconds field followed by a command, and launches each
command directly, without a shell, at the seconds its expression names. It
reloads the file when it changes or on SIGHUP, refuses a file that others
could write, and writes crash dumps under its state directory.
.
The package runs it as a systemd service on /etc/jobrunner/jobrunner.conf
and ships jobrunner-check, which shows what the daemon makes of a
configuration without running it. jobrunner-ha, shipped with its unit
disabled, keeps one daemon active per fleet of machines through an etcd
lease.")
# Dependencies of every installed program (and of programs added later) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${JOBRUNNER_PACKAGING_DIR}/debian/conffiles
    ${JOBRUNNER_PACKAGING_DIR}/debian/postinst
    ${JOBRUNNER_PACKAGING_DIR}/debian/prerm
    ${JOBRUNNER_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
