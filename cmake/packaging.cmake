# Installation and the Debian package of kelm for a computer lab.
#
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-release --target kelm
#   cmake --install build-release               # or: (cd build-release && cpack -G DEB)
#
# The package puts the binary in /usr/bin, its code-check helper in /usr/libexec/kelm, the manual pages
# in English and Russian, the README and its guides (docs/), an example of the code file and the
# desktop entry under /usr/share, and owns /etc/kelm/. Its maintainer scripts (packaging/debian/) create the system group
# `kelm`, make the helper (not kelm) setgid `kelm` through dpkg-statoverride, keep the code file
# root:kelm 0640 and the helper's attempts in /var/lib/kelm/attempts (root:kelm 0770). The systemd unit
# kelm-serve.service (installed disabled) runs `kelm serve` as the system user kelm-serve that they
# create, with its settings in /etc/kelm/serve.conf (a conffile).

include(GNUInstallDirs)

# The package is built from a Release tree with the usual Debian hardening: fortified libc calls,
# stack protector, read-only relocations bound at start-up (a compiler that fortifies by itself is
# overridden rather than warned about).
# (Every floor has them, and kelmlib passes them on to everything that links it, kelm included.)
foreach(t ${KELM_FLOOR_TARGETS} kelm_boost_net)
  target_compile_options(${t} PRIVATE $<$<CONFIG:Release>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong>)
endforeach()
target_compile_options(kelmlib INTERFACE $<$<CONFIG:Release>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong>)
target_link_options(kelm PRIVATE $<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)
foreach(t kelm_code_check kelm-check-code)
  target_compile_options(${t} PRIVATE $<$<CONFIG:Release>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong>)
endforeach()
target_link_options(kelm-check-code PRIVATE $<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)

set(KELM_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KELM_GZ_DIR ${PROJECT_BINARY_DIR}/packaging)

# Manual pages and the changelog go compressed (gzip -n: no name or time stamp, so that two builds of
# the same sources give the same files).
find_program(KELM_GZIP gzip REQUIRED)
set(KELM_GZ_OUTPUTS)
foreach(pair "man/kelm.1:man1/kelm.1.gz" "man/kelm.ru.1:ru/man1/kelm.1.gz" "packaging/changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  get_filename_component(output_dir ${KELM_GZ_DIR}/${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${KELM_GZ_DIR}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${KELM_GZIP} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${KELM_GZ_DIR}/${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND KELM_GZ_OUTPUTS ${KELM_GZ_DIR}/${output})
endforeach()
# Part of the kelm target, so that building only kelm leaves a tree ready to install and package.
add_custom_target(kelm_docs DEPENDS ${KELM_GZ_OUTPUTS})
add_dependencies(kelm kelm_docs)

# The changelog's newest entry names the version being built.
file(STRINGS ${KELM_PACKAGING_DIR}/changelog KELM_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KELM_CHANGELOG_TOP MATCHES "^kelm \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: "
                      "${KELM_CHANGELOG_TOP}")
endif()

# Folders 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
install(TARGETS kelm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelm-check-code RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelm)
# A stripped binary (the package, or cmake --install --strip) loses the compilers' identification
# strings as well, as Debian's own packages do.
install(CODE "set(KELM_PACKAGING_DIR \"${KELM_PACKAGING_DIR}\")")
install(CODE "set(KELM_OBJCOPY \"${CMAKE_OBJCOPY}\")\nset(KELM_BINDIR \"${CMAKE_INSTALL_BINDIR}\")\nset(KELM_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND KELM_OBJCOPY)
    foreach(program "${KELM_BINDIR}/kelm" "${KELM_LIBEXECDIR}/kelm/kelm-check-code")
      execute_process(COMMAND "${KELM_OBJCOPY}" --remove-section=.comment
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${program}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]])
install(FILES ${KELM_GZ_DIR}/man1/kelm.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KELM_GZ_DIR}/ru/man1/kelm.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1)
install(FILES README.md ${KELM_PACKAGING_DIR}/copyright ${KELM_GZ_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's guides and their pictures beside it, so that its links lead to them there too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${KELM_PACKAGING_DIR}/override-code.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME override-code)
install(FILES ${KELM_PACKAGING_DIR}/kelm.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KELM_PACKAGING_DIR}/kelm.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The folder of the code file: /etc/kelm, which the program reads, for an installation into /usr (the
# package, or a distribution's layout); an installation elsewhere (a prefix of one's own, without root)
# keeps it under its prefix, where it serves as a place for a KELM_CONFIG file.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(kelm_code_dir "/etc/kelm")
  else()
    set(kelm_code_dir "${CMAKE_INSTALL_PREFIX}/etc/kelm")
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${kelm_code_dir}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${kelm_code_dir}")
  file(CHMOD "$ENV{DESTDIR}${kelm_code_dir}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]])

# The service of `kelm serve` (disabled until the administrator enables it) and its settings, for an
# installation into /usr; elsewhere both go under the prefix, as the folder of the code file does.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(kelm_unit_dir "/lib/systemd/system")
    set(kelm_code_dir "/etc/kelm")
  else()
    set(kelm_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    set(kelm_code_dir "${CMAKE_INSTALL_PREFIX}/etc/kelm")
  endif()
  file(INSTALL "${KELM_PACKAGING_DIR}/kelm-serve.service" DESTINATION "${kelm_unit_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL "${KELM_PACKAGING_DIR}/serve.conf" DESTINATION "${kelm_code_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])

# The Debian package: `cpack -G DEB` in the build folder (or the `package` target).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "kelm developers <kelm@kelm-project.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the group with addgroup and set the helper's mode with dpkg-statoverride.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "teaching program for the design of a shell-and-tube heat exchanger")
# The long description, below the summary line; CPack indents it and marks the empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kelm carries a student through the thermal and hydraulic design and the
optimization of a shell-and-tube heat exchanger, on an 80x25 colour terminal
or in a window of its own, with Russian texts. The student chooses one of
384 built-in tasks, types in the data and fluid properties worked out by
hand, and the program verifies them, computes the given design, searches for
the exchanger of least area under a pumping-power limit, shows both designs
in one results table and draws the temperature curves of both streams.

The instructor's answer key is printed by kelm solve, behind an instructor
code that kelm set-code keeps as a hash in /etc/kelm, readable by the group
kelm only: a small setgid helper checks a typed code against it, so that
the program itself holds no privilege and never the hash.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KELM_PACKAGING_DIR}/debian/postinst
                                       ${KELM_PACKAGING_DIR}/debian/prerm
                                       ${KELM_PACKAGING_DIR}/debian/postrm
                                       ${KELM_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test: a Release tree of its own (kelm only), the package, lintian, its files run, and
# as root an install, upgrade, removal and purge on the machine. Once, in the optimized test build.
if(NOT KELM_SANITIZE)
  add_test(NAME package COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_SOURCE_DIR}
                                     ${PROJECT_BINARY_DIR}/package-test)
  set_tests_properties(package PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 900 RESOURCE_LOCK kelm-dpkg)
endif()
