# Runs the programs that Install.FindPackageAndLink built from README.md's C++ blocks, each
# against the local broker with a time limit, and checks that each exits 0 and writes exactly
# the lines of its "// prints:" comments (nothing, for a block without them).
cmake_minimum_required(VERSION 3.25)
file(GLOB sources "${WORK_DIR}/readme/block*.cpp")
if(NOT sources)
  message(FATAL_ERROR "No README block in ${WORK_DIR}/readme: Install.FindPackageAndLink makes them")
endif()
set(failures "")
foreach(source IN LISTS sources)
  get_filename_component(name "${source}" NAME_WE)
  file(READ "${WORK_DIR}/readme/${name}.expected" expected)
  file(READ "${WORK_DIR}/readme/${name}.line" line)
  execute_process(COMMAND "${WORK_DIR}/build/readme_${name}" TIMEOUT 30
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out STREQUAL expected)
    string(APPEND failures "README.md line ${line} (${name}): exit ${result}\n"
           "--- expected stdout\n${expected}--- stdout\n${out}--- stderr\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "README blocks that did not run as shown:\n${failures}")
endif()
list(LENGTH sources count)
message(STATUS "${count} README blocks ran as shown")
