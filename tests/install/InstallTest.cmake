# Installs the built library into a scratch prefix and checks that exactly the public headers
# were installed. Then configures, builds and runs a consumer project that uses
# find_package(korvan) and compiles, with nothing but the installed prefix to take Korvan's
# headers from, each installed header on its own and each C++ block of README.md as a program.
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

# Every C++ block of README.md becomes a program of its own, built by the consumer project with
# nothing but the installed package (the test Readme.CodeBlocksRun runs them against the broker):
# - a block with "int main(" is a whole program and is taken as it stands;
# - any other block is a fragment: it runs as the body of main(), after the block's own #include
#   lines, <iostream>, <memory>, <string>, "korvan/context/KRConnectionFactory.h" and
#   "using namespace korvan;".
# Each "// prints: TEXT" comment of a block is a line the program writes to stdout, in that order;
# the program must write exactly those lines and exit 0. KORVAN_BROKER_URL, when set, replaces
# the README's broker stomp://127.0.0.1:61613.
set(readmeBroker "stomp://127.0.0.1:61613")
set(broker "$ENV{KORVAN_BROKER_URL}")
if(broker STREQUAL "")
  set(broker "${readmeBroker}")
endif()
set(blocksDir "${WORK_DIR}/readme")
file(MAKE_DIRECTORY "${blocksDir}")
file(READ "${README}" rest)
set(blocks 0)
set(line 1)
while(TRUE)
  string(FIND "${rest}" "```cpp\n" start)
  if(start EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${start} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines count)
  math(EXPR line "${line} + ${count} + 1")
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${README}:${line}: a C++ block is not closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  string(SUBSTRING "${rest}" ${end} -1 rest)
  string(REGEX MATCHALL "\n" newlines "${block}")
  list(LENGTH newlines count)
  set(blockLine ${line})
  math(EXPR line "${line} + ${count}")
  string(REPLACE "${readmeBroker}" "${broker}" block "${block}")

  string(REGEX MATCHALL "// prints: [^\n]*" prints "${block}")
  set(expected "")
  foreach(print IN LISTS prints)
    string(REGEX REPLACE "^// prints: " "" print "${print}")
    string(APPEND expected "${print}\n")
  endforeach()

  math(EXPR blocks "${blocks} + 1")
  set(name "block${blocks}")
  set(source "// README.md line ${blockLine}\n")
  if(block MATCHES "int main\\(")
    string(APPEND source "${block}")
  else()
    string(REGEX MATCHALL "#include[^\n]*\n" blockIncludes "${block}")
    string(REGEX REPLACE "#include[^\n]*\n" "" block "${block}")
    string(APPEND source "#include <iostream>\n#include <memory>\n#include <string>\n\n"
           "#include \"korvan/context/KRConnectionFactory.h\"\n")
    foreach(include IN LISTS blockIncludes)
      string(APPEND source "${include}")
    endforeach()
    string(APPEND source "\nusing namespace korvan;\n\nint main() {\n${block}}\n")
  endif()
  file(WRITE "${blocksDir}/${name}.cpp" "${source}")
  file(WRITE "${blocksDir}/${name}.expected" "${expected}")
  file(WRITE "${blocksDir}/${name}.line" "${blockLine}")
endwhile()
if(blocks EQUAL 0)
  message(FATAL_ERROR "${README} has no C++ block")
endif()

# A library built with sanitizers needs their runtime in the consumer too.
set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DREADME_BLOCKS=${blocksDir}" -DCMAKE_BUILD_TYPE=Release ${flags})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
