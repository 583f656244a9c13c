# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes: the binary packages install under /usr; the source
# package unpacks at its own top, as the tree is.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
