# `make install` and `make package`: where everything goes, and the Debian
# package around it. Paths are under the prefix (default /usr/local); the
# package uses /usr, with the configuration in /etc/kelvox.

install(TARGETS kelvoxd RUNTIME DESTINATION sbin)
if(TARGET ipslice)
  install(TARGETS ipslice RUNTIME DESTINATION bin)
endif()
# Library (by rename), configuration (never over an existing file) and the
# service unit: see dist/install.cmake.
install(CODE "set(KELVOX_SOURCE \"${CMAKE_SOURCE_DIR}\")
set(KELVOX_LIBRARY \"$<TARGET_FILE:kelvox>\")
include(\"${CMAKE_SOURCE_DIR}/dist/install.cmake\")")

install(FILES man/kelvoxd.8 DESTINATION share/man/man8)
install(FILES man/kelvox.conf.5 DESTINATION share/man/man5)
install(FILES man/ipslice.1 DESTINATION share/man/man1)
install(FILES conf/ircd.conf conf/ircd.motd README.md
        DESTINATION share/doc/kelvox/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvox)
set(CPACK_PACKAGE_VERSION 1.14.0)
set(CPACK_PACKAGE_CONTACT "kelvox developers <kelvox@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IRC server with in-place library reload")
set(CPACK_PACKAGE_DESCRIPTION "kelvox is an Internet Relay Chat server. Its code lives in a shared
library that the launcher kelvoxd can replace while the server runs,
keeping every connection. It links to other kelvox servers, and gives
operators K-lines, G-lines, throttling and runtime settings.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/dist/conffiles;${CMAKE_SOURCE_DIR}/dist/postinst;${CMAKE_SOURCE_DIR}/dist/prerm;${CMAKE_SOURCE_DIR}/dist/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
