# How others build against the button module once installed: a CMake
# package and pkg-config modules. The Debian packages are made by debian/.
include(CMakePackageConfigHelpers)

set(bouton_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/bouton)
# The targets go in files named after the kind of library, so that the
# archives and the shared libraries, built apart, can be installed side by
# side and a caller picks one kind (boutonConfig.cmake says how).
if(BUILD_SHARED_LIBS)
  set(bouton_kind Shared)
else()
  set(bouton_kind Static)
endif()
install(EXPORT boutonTargets NAMESPACE bouton:: FILE bouton${bouton_kind}Targets.cmake
  DESTINATION ${bouton_cmakedir})
if(TARGET bouton_graph)
  install(EXPORT boutonGraphTargets NAMESPACE bouton:: FILE boutonGraph${bouton_kind}Targets.cmake
    DESTINATION ${bouton_cmakedir})
endif()
# Made in a folder that find_package never searches: with the build's bin/
# on PATH, the build folder is a prefix it searches, and these files only
# work once installed.
set(bouton_staged ${CMAKE_CURRENT_BINARY_DIR}/package)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/boutonConfig.cmake.in
  ${bouton_staged}/boutonConfig.cmake
  INSTALL_DESTINATION ${bouton_cmakedir})
write_basic_package_version_file(${bouton_staged}/boutonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${bouton_staged}/boutonConfig.cmake ${bouton_staged}/boutonConfigVersion.cmake
  DESTINATION ${bouton_cmakedir})

# The window layer is written in C++. Its archive needs the C++ runtime on
# the link line of a program that the C compiler links: the libraries the
# C++ compiler adds by itself and the C compiler does not.
set(cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(TRANSFORM cxx_runtime PREPEND -l OUTPUT_VARIABLE pc_cxx_runtime)
list(JOIN pc_cxx_runtime " " pc_cxx_runtime)
if(TARGET bouton_graph AND NOT BUILD_SHARED_LIBS)
  foreach(lib ${cxx_runtime})
    target_link_libraries(bouton_graph INTERFACE $<$<NOT:$<LINK_LANGUAGE:CXX>>:${lib}>)
  endforeach()
endif()

# The .pc files find the prefix from their own place, so that an
# install anywhere (a packager's staging folder, say) stays usable.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_prefix ${CMAKE_INSTALL_PREFIX}/${pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_prefix "${pc_prefix}")
# A static window layer needs SDL's libraries and the C++ runtime on every
# link line; a shared one only where the program links statically.
if(BUILD_SHARED_LIBS)
  set(pc_requires Requires.private)
  set(pc_graph_libs "")
  set(pc_graph_private "Libs.private: ${pc_cxx_runtime}")
else()
  set(pc_requires Requires)
  set(pc_graph_libs " ${pc_cxx_runtime}")
  set(pc_graph_private "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/bouton.pc.in bouton.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bouton.pc DESTINATION ${pc_dir})
if(TARGET bouton_graph)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/bouton-graph.pc.in bouton-graph.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bouton-graph.pc DESTINATION ${pc_dir})
endif()
