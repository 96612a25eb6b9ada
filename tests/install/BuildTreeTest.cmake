# find_package(korvan) from the build tree, with nothing installed: configures, builds and runs
# package-consumer with korvan_DIR set to the build folder, whose korvanConfig.cmake includes the
# build tree's own korvanTargets.cmake and finds what a static library needs from its users.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/PackageTestSupport.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")

package_run(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/package-consumer" -B "${WORK_DIR}"
            "-Dkorvan_DIR=${BUILD_DIR}" "-DEXPECTED_KORVAN_DIR=${BUILD_DIR}"
            "-DKORVAN_VERSION_REQUEST=${VERSION_REQUEST}" -DCMAKE_BUILD_TYPE=Release
            ${sanitizeCMakeFlags})
package_run(${CMAKE_COMMAND} --build "${WORK_DIR}")
package_run("${WORK_DIR}/consumer")
