# What `cmake --install` puts in the GNU places of the prefix: the C interface's header and the
# shared library with its soname links, a pkg-config file and a CMake package whose imported
# target is velanor::velanor. The internal static libraries stay in the build: the shared
# library holds what it uses of them, and its own dependencies are its DT_NEEDED entries, so
# a program links -lvelanor alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VLN_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/velanor")
set(VLN_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS velanor EXPORT velanorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/velanor.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT velanorTargets NAMESPACE velanor:: DESTINATION ${VLN_CMAKE_PACKAGE_DIR})
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/velanorConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/velanorConfig.cmake"
                              INSTALL_DESTINATION ${VLN_CMAKE_PACKAGE_DIR})
# The soname carries the major version only: a program built against one release runs with any
# later one of the same major version.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velanorConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/velanorConfig.cmake" "${PROJECT_BINARY_DIR}/velanorConfigVersion.cmake"
        DESTINATION ${VLN_CMAKE_PACKAGE_DIR})

# The pkg-config file, in the library's folder, finds the header relative to itself, so that a
# prefix given only at install time (cmake --install --prefix) is as good as the configured one.
file(RELATIVE_PATH VLN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/velanor.pc.in" "${PROJECT_BINARY_DIR}/velanor.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velanor.pc" DESTINATION ${VLN_PKGCONFIG_DIR})
