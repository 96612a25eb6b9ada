# pkg-config: installs the build into a staging folder (DESTDIR, so the configured prefix stays
# what korvan.pc names), reads korvan.pc from there with PKG_CONFIG_SYSROOT_DIR, and builds and
# runs package-consumer/main.cpp with nothing but what pkg-config gives: once linked with
# `pkg-config --libs korvan`, once with `--libs --static`. The version pkg-config reports must be
# the project's and the library's.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/PackageTestSupport.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(stage "${WORK_DIR}/stage")
file(MAKE_DIRECTORY "${WORK_DIR}")

package_run(${CMAKE_COMMAND} -E env "DESTDIR=${stage}" ${CMAKE_COMMAND} --install "${BUILD_DIR}")
if(NOT EXISTS "${stage}${PC_DIR}/korvan.pc")
  message(FATAL_ERROR "No korvan.pc installed in ${PC_DIR}")
endif()

set(pkgConfig ${CMAKE_COMMAND} -E env "PKG_CONFIG_SYSROOT_DIR=${stage}"
              "PKG_CONFIG_LIBDIR=${stage}${PC_DIR}" "${PKG_CONFIG}")
package_output(version ${pkgConfig} --modversion korvan)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg-config --modversion korvan says '${version}', the project is "
                      "'${EXPECTED_VERSION}'")
endif()
package_output(cflags ${pkgConfig} --cflags korvan)
package_output(libs ${pkgConfig} --libs korvan)
package_output(staticLibs ${pkgConfig} --libs --static korvan)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(staticLibs UNIX_COMMAND "${staticLibs}")

# Korvan's headers and library come from the staging folder only.
package_run("${CXX}" -std=c++20 ${sanitizeFlags} ${cflags}
            "-DKORVAN_PACKAGE_VERSION=\"${version}\""
            -c "${CMAKE_CURRENT_LIST_DIR}/package-consumer/main.cpp" -o "${WORK_DIR}/main.o")
foreach(form IN ITEMS libs staticLibs)
  package_run("${CXX}" ${sanitizeFlags} "${WORK_DIR}/main.o" ${${form}} -o "${WORK_DIR}/${form}")
  package_run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${stage}${LIB_DIR}" "${WORK_DIR}/${form}")
endforeach()
