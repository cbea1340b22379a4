# How others build against the button module once installed: a CMake
# package and pkg-config modules, and the Debian package of it all.
include(CMakePackageConfigHelpers)

set(bouton_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/bouton)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/boutonConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/boutonConfig.cmake
  INSTALL_DESTINATION ${bouton_cmakedir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/boutonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/boutonConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/boutonConfigVersion.cmake
  DESTINATION ${bouton_cmakedir})

# The .pc files find the prefix from their own place, so that an
# install anywhere (a packager's staging folder, say) stays usable.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_prefix ${CMAKE_INSTALL_PREFIX}/${pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_prefix "${pc_prefix}")
# A static window layer needs SDL's libraries on every link line, and the
# C++ runtime it is written against.
if(BUILD_SHARED_LIBS)
  set(pc_requires Requires.private)
  set(pc_graph_runtime "")
else()
  set(pc_requires Requires)
  set(pc_graph_runtime " -lstdc++")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/bouton.pc.in bouton.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bouton.pc DESTINATION ${pc_dir})
if(TARGET graph)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/bouton-graph.pc.in bouton-graph.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bouton-graph.pc DESTINATION ${pc_dir})
endif()

# cpack -G DEB in the build folder.
set(PIZZAS_MAINTAINER "Pizzas maintainers <pizzas@example.org>" CACHE STRING
  "Maintainer named by the Debian package")
set(CPACK_PACKAGE_CONTACT "${PIZZAS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PIZZAS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The body under the summary line.
set(CPACK_PACKAGE_DESCRIPTION "pizza1 to pizza5 simulate students sharing pizzas through one pipe,
one process each. parentheses tells whether the brackets of files balance.
bases and reponse print constants. The bouton library draws four image
buttons through its SDL2 window layer, bouton-graph; grille shows them.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from what the programs and libraries link: SDL2 and
# SDL2_image through grille or the shared window layer.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own shared libraries, found in the build tree rather than in dpkg's database.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bouton)
# Tools that work without these but do more with them append to the
# global properties PIZZAS_DEB_RECOMMENDS or PIZZAS_DEB_SUGGESTS
# (for instance python3, python3-matplotlib, strace).
get_property(pizzas_recommends GLOBAL PROPERTY PIZZAS_DEB_RECOMMENDS)
get_property(pizzas_suggests GLOBAL PROPERTY PIZZAS_DEB_SUGGESTS)
list(REMOVE_DUPLICATES pizzas_recommends)
list(REMOVE_DUPLICATES pizzas_suggests)
list(JOIN pizzas_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
list(JOIN pizzas_suggests ", " CPACK_DEBIAN_PACKAGE_SUGGESTS)
include(CPack)
