# A Debian package of whatever `cmake --install` installs: the library, its headers, CMake and
# pkg-config files, the chat program and the command-line client, the licence and notices.
# scripts/package makes it from a Release build with a shared library (preset "package"):
#   cmake --preset package && cmake --build build-package && (cd build-package && cpack -G DEB)
set(KORVAN_PACKAGE_MAINTAINER "The Korvan developers"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME korvan)
set(CPACK_PACKAGE_VENDOR "The Korvan developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvan is a C++20 client for STOMP brokers (ActiveMQ first, any STOMP 1.0, 1.1 or 1.2 \
broker over TCP or TLS) with an API after the Java Message Service: connection factory, \
connections, sessions, producers, consumers, queues and topics, transactions. The package holds \
the library with its headers, CMake package (find_package(korvan)) and pkg-config file, the Qt 6 \
chat program KorvanChatRooms and the command-line client.")
set(CPACK_PACKAGE_CONTACT "${KORVAN_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "/build-[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs and the shared library load (libssl3, libpugixml1v5, the Qt 6
# libraries, libstdc++) come from dpkg-shlibdeps; the package's own shared library gets a shlibs
# file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# A program linked against a static korvan needs the libraries korvan was built with.
if(KORVAN_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpugixml-dev")
  if(OpenSSL_FOUND)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl-dev")
  endif()
endif()

# Debian looks for a package's licence in /usr/share/doc/<package>/copyright.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
