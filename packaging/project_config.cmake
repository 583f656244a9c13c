# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes: the binary packages install under /usr, from a build
# configured for /usr (whose library folder is then Debian's multiarch one), and each package
# depends on what dpkg-shlibdeps finds its binaries need; the source package unpacks at its own
# top, as the tree is.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT "@CMAKE_INSTALL_PREFIX@" STREQUAL "@VORNEL_PACKAGE_PREFIX_WANTED@")
    message(FATAL_ERROR "Debian packages are made from a build configured for @VORNEL_PACKAGE_PREFIX_WANTED@: "
                        "cmake -DCMAKE_INSTALL_PREFIX=@VORNEL_PACKAGE_PREFIX_WANTED@ @PROJECT_BINARY_DIR@ (it is "
                        "configured for @CMAKE_INSTALL_PREFIX@)")
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX @VORNEL_PACKAGE_PREFIX_WANTED@)

  include(@CMAKE_CURRENT_BINARY_DIR@/package_binaries.cmake)
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
  # dpkg-shlibdeps reads debian/control from where it runs; an empty one does.
  set(shlibdeps_dir @CMAKE_CURRENT_BINARY_DIR@/shlibdeps)
  file(MAKE_DIRECTORY ${shlibdeps_dir}/debian)
  file(TOUCH ${shlibdeps_dir}/debian/control)
  foreach(c LIB TOOLS FREI0R OBS PYTHON)
    if(NOT VORNEL_BINARIES_${c})
      continue()
    endif()
    execute_process(COMMAND ${DPKG_SHLIBDEPS} -O ${VORNEL_BINARIES_${c}} WORKING_DIRECTORY ${shlibdeps_dir}
                    OUTPUT_VARIABLE found ERROR_VARIABLE err RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=(.+)$")
      message(FATAL_ERROR "dpkg-shlibdeps ${VORNEL_BINARIES_${c}} failed: ${err}")
    endif()
    set(depends "${CMAKE_MATCH_1}")
    if(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS_EXTRA)
      string(APPEND depends ", ${CPACK_DEBIAN_${c}_PACKAGE_DEPENDS_EXTRA}")
    endif()
    set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${depends}")
  endforeach()
endif()
