# Shared by the package tests (cmake -P scripts): running a command that must succeed, and the
# flags a consumer needs when the library was built with sanitizers (SANITIZE).

# package_run(<command> [args...]): runs the command; its output becomes the failure's message.
function(package_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${out}")
  endif()
endfunction()

# package_output(<variable> <command> [args...]): runs the command and sets the variable to its
# standard output without the final line break.
function(package_output variable)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${out}${err}")
  endif()
  set(${variable} "${out}" PARENT_SCOPE)
endfunction()

# A library built with sanitizers needs their runtime in the consumer too.
set(sanitizeFlags "")
set(sanitizeCMakeFlags "")
if(SANITIZE)
  set(sanitizeFlags "-fsanitize=${SANITIZE}")
  set(sanitizeCMakeFlags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}"
                         "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
