# SPDX-License-Identifier: MIT
# Builds the boundary probes: the one that includes what a host may include must build, and the
# ones that include a header of the module's internals from a host target (the harness, the
# command) must fail because the header is not on their include path.
function(build target result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

build(boundary_abi result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe that includes only the shared headers does not build:\n${output}")
endif()
foreach(target boundary_internals_from_host boundary_internals_from_cli)
  build(${target} result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${target} built: a host target can include the module's internals")
  endif()
  if(NOT output MATCHES "vornel/vornel.h: No such file or directory")
    message(FATAL_ERROR "${target} failed for another reason than the missing header:\n${output}")
  endif()
  message(STATUS "${target}: refused, vornel/vornel.h is not on its include path")
endforeach()
