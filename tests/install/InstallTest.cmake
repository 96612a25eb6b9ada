# Installs the built library into a scratch prefix and checks that exactly the public headers
# were installed. Then configures, builds and runs a consumer project that uses
# find_package(korvan) and compiles, with nothing but the installed prefix to take Korvan's
# headers from, each installed header on its own and the C++ blocks of README.md.
cmake_minimum_required(VERSION 3.25)
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The installed headers are the public ones, no other header of the source tree.
file(STRINGS "${PUBLIC_HEADERS}" public)
set(expected "")
foreach(header IN LISTS public)
  file(RELATIVE_PATH header "${PROJECT_SOURCE_DIR}" "${header}")
  list(APPEND expected "${header}")
endforeach()
file(GLOB_RECURSE installed RELATIVE "${prefix}/${INCLUDE_DIR}" "${prefix}/${INCLUDE_DIR}/*")
list(SORT expected)
list(SORT installed)
if(NOT expected)
  message(FATAL_ERROR "No public header listed in ${PUBLIC_HEADERS}")
endif()
if(NOT installed STREQUAL expected)
  set(extra ${installed})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${installed})
  message(FATAL_ERROR "The installed headers are not the public ones.\n"
                      "Installed but not public: ${extra}\nPublic but not installed: ${missing}")
endif()

# README.md's C++ blocks as one function, compiled and linked into the consumer but never run:
# its #include lines go to the top of the file, the first block is the function body, and each
# later block continues it in a scope of its own (it uses the first block's factory and may
# name its variables again). The blocks are fragments that use std::cout without its header.
file(READ "${README}" rest)
set(includes "")
set(body "")
set(blocks 0)
while(TRUE)
  string(FIND "${rest}" "```cpp\n" start)
  if(start EQUAL -1)
    break()
  endif()
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${README}: a C++ block is not closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  math(EXPR end "${end} + 3")
  string(SUBSTRING "${rest}" ${end} -1 rest)
  string(REGEX MATCHALL "#include[^\n]*\n" blockIncludes "${block}")
  string(REGEX REPLACE "#include[^\n]*\n" "" block "${block}")
  foreach(line IN LISTS blockIncludes)
    string(APPEND includes "${line}")
  endforeach()
  math(EXPR blocks "${blocks} + 1")
  if(blocks EQUAL 1)
    string(APPEND body "${block}")
  else()
    string(APPEND body "{\n${block}}\n")
  endif()
endwhile()
# The connection/session example and the context example.
if(blocks LESS 2)
  message(FATAL_ERROR "${README} has ${blocks} C++ blocks; its connection/session example and "
                      "its context example are to be compiled against the installed package")
endif()
set(examples "${WORK_DIR}/ReadmeExamples.cpp")
file(WRITE "${examples}" "// The C++ blocks of ${README}.\n#include <iostream>\n\n${includes}\n"
                         "void ReadmeExamples() {\n${body}}\n")

# A library built with sanitizers needs their runtime in the consumer too.
set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DREADME_EXAMPLES=${examples}" -DCMAKE_BUILD_TYPE=Release ${flags})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
