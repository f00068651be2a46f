# Install rules for tarvel, and the test that checks them.
#
# Included by the top-level CMakeLists.txt after the targets exist, this file
# installs, under CMAKE_INSTALL_PREFIX (GNUInstallDirs layout):
#   lib/libtarvel.so.0.1.0 with the libtarvel.so.0 and libtarvel.so links,
#   include/tarvel.h, bin/tarvel,
#   lib/pkgconfig/tarvel.pc (relocatable: paths relative to the file itself),
#   lib/cmake/tarvel/ (find_package(tarvel) gives the target tarvel::tarvel).
#
# Run as a script (cmake -DBUILD_DIR=... -DWORK_DIR=... -P install.cmake) it
# is the install test instead: it installs the build into a scratch prefix
# and builds and runs a small consumer program against it, once through
# pkg-config and once through find_package.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---------------------------------------------------------------------------
  # The install test
  # ---------------------------------------------------------------------------
  foreach(v BUILD_DIR WORK_DIR C_COMPILER)
    if(NOT DEFINED ${v})
      message(FATAL_ERROR "install test: -D${v}=... is required")
    endif()
  endforeach()
  separate_arguments(_sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")

  function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      string(REPLACE ";" " " cmd "${ARGN}")
      message(FATAL_ERROR "install test: '${cmd}' failed (${rc}):\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
  endfunction()

  function(expect_output what text pattern)
    if(NOT text MATCHES "${pattern}")
      message(FATAL_ERROR "install test: ${what} printed:\n${text}\nexpected a match for: ${pattern}")
    endif()
  endfunction()

  set(prefix "${WORK_DIR}/prefix")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

  # The layout: versioned library, SONAME link, development link, header,
  # command, pkg-config file, CMake package.
  file(GLOB_RECURSE pcs "${prefix}/*/tarvel.pc")
  file(GLOB_RECURSE configs "${prefix}/*/tarvelConfig.cmake")
  list(LENGTH pcs npc)
  list(LENGTH configs ncfg)
  if(NOT npc EQUAL 1 OR NOT ncfg EQUAL 1)
    message(FATAL_ERROR "install test: expected one tarvel.pc and one tarvelConfig.cmake, got '${pcs}' and '${configs}'")
  endif()
  get_filename_component(libdir "${pcs}" DIRECTORY)
  get_filename_component(libdir "${libdir}" DIRECTORY)
  foreach(f "${libdir}/libtarvel.so.${VERSION}" "${prefix}/include/tarvel.h" "${prefix}/bin/tarvel")
    if(NOT EXISTS "${f}" OR IS_SYMLINK "${f}")
      message(FATAL_ERROR "install test: ${f} is missing or not a regular file")
    endif()
  endforeach()
  foreach(link_target "libtarvel.so.0:libtarvel.so.${VERSION}" "libtarvel.so:libtarvel.so.0")
    string(REPLACE ":" ";" pair "${link_target}")
    list(GET pair 0 link)
    list(GET pair 1 target)
    file(READ_SYMLINK "${libdir}/${link}" got)
    if(NOT got STREQUAL target)
      message(FATAL_ERROR "install test: ${link} points to '${got}', not ${target}")
    endif()
  endforeach()
  run(readelf -d "${libdir}/libtarvel.so.${VERSION}")
  expect_output("readelf -d" "${run_output}" "\\(SONAME\\)[^\n]*\\[libtarvel\\.so\\.0\\]")

  # The installed command finds the installed library on its own.
  run("${prefix}/bin/tarvel" --version)
  expect_output("tarvel --version" "${run_output}" "^tarvel ${VERSION}\n$")

  # The manual page renders without a warning, and the bash completion,
  # loaded into a bash, completes the installed command's own options.
  set(man "${prefix}/share/man/man1/tarvel.1")
  set(completion "${prefix}/share/bash-completion/completions/tarvel")
  foreach(f "${man}" "${completion}")
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "install test: ${f} is missing")
    endif()
  endforeach()
  find_program(GROFF groff)
  if(GROFF)
    run(${GROFF} -man -Tutf8 -ww -z "${man}")
    if(NOT run_output STREQUAL "")
      message(FATAL_ERROR "install test: groff warns about tarvel.1:\n${run_output}")
    endif()
  endif()
  file(WRITE "${WORK_DIR}/complete.sh" [=[
source "$1"
COMP_WORDS=("$2" batch --ne)
COMP_CWORD=2
_tarvel
echo "${COMPREPLY[*]}"
complete -p tarvel
]=])
  run(bash "${WORK_DIR}/complete.sh" "${completion}" "${prefix}/bin/tarvel")
  expect_output("the bash completion" "${run_output}" "^--never-larger\ncomplete -o filenames -F _tarvel tarvel\n$")

  # A consumer that writes a 2 x 2 BMP (70 bytes) and re-encodes it as PNG.
  file(WRITE "${WORK_DIR}/consumer.c" [=[
#include <stdio.h>
#include <string.h>
#include <tarvel.h>

int main(int argc, char **argv) {
    static const unsigned char bmp[70] = {
        'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
        40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0,
        0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
    if (argc != 3) return 2;
    FILE *f = fopen(argv[1], "wb");
    if (!f || fwrite(bmp, 1, sizeof bmp, f) != sizeof bmp || fclose(f) != 0) return 3;
    if (!tarvel_lossless(argv[1], argv[2])) {
        fprintf(stderr, "consumer: %s\n", tarvel_last_error());
        return 1;
    }
    printf("tarvel %s %s\n", TARVEL_VERSION_STRING, tarvel_stats());
    return 0;
}
]=])
  set(expected_line "^tarvel ${VERSION} \\{\"input_size\":70,\"output_size\":[0-9]+,")

  # 1. pkg-config, relocated: the .pc file is found by PKG_CONFIG_PATH only.
  get_filename_component(pcdir "${pcs}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pcdir}")
  unset(ENV{PKG_CONFIG_LIBDIR})
  run(pkg-config --modversion tarvel)
  expect_output("pkg-config --modversion" "${run_output}" "^${VERSION}\n$")
  run(pkg-config --cflags --libs tarvel)
  separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
  run(pkg-config --variable=libdir tarvel)
  string(STRIP "${run_output}" pc_libdir)
  file(REAL_PATH "${pc_libdir}" pc_libdir_real)
  file(REAL_PATH "${libdir}" libdir_real)
  if(NOT pc_libdir_real STREQUAL libdir_real)
    message(FATAL_ERROR "install test: tarvel.pc names libdir ${pc_libdir}, not ${libdir}")
  endif()
  run(${C_COMPILER} ${_sanitize} "${WORK_DIR}/consumer.c" ${pc_flags} "-Wl,-rpath,${pc_libdir}"
      -o "${WORK_DIR}/consumer-pc")
  run("${WORK_DIR}/consumer-pc" "${WORK_DIR}/pc.bmp" "${WORK_DIR}/pc.png")
  expect_output("the pkg-config consumer" "${run_output}" "${expected_line}")
  # The installed library loads libavif on first use, by its SONAME.
  run("${prefix}/bin/tarvel" quality "${WORK_DIR}/pc.bmp" "${WORK_DIR}/pc.avif" -q 60)
  file(READ "${WORK_DIR}/pc.avif" avif_head LIMIT 12 HEX)
  if(NOT avif_head MATCHES "^........6674797061766966$")
    message(FATAL_ERROR "install test: the installed command's AVIF begins ${avif_head}, not an ftyp box of brand avif")
  endif()

  # 2. find_package(tarvel) and tarvel::tarvel.
  file(WRITE "${WORK_DIR}/consumer/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.16)
project(tarvel_consumer C)
find_package(tarvel ${VERSION} REQUIRED CONFIG)
add_executable(consumer ../consumer.c)
target_link_libraries(consumer PRIVATE tarvel::tarvel)
")
  string(REPLACE ";" " " sanitize_str "${_sanitize}")
  run(${CMAKE_COMMAND} -S "${WORK_DIR}/consumer" -B "${WORK_DIR}/consumer-build"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${sanitize_str}")
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer-build")
  run("${WORK_DIR}/consumer-build/consumer" "${WORK_DIR}/cm.bmp" "${WORK_DIR}/cm.png")
  expect_output("the find_package consumer" "${run_output}" "${expected_line}")

  file(REMOVE_RECURSE "${WORK_DIR}")
  message(STATUS "install test: layout, pkg-config and find_package consumers all passed")
  return()
endif()

# -----------------------------------------------------------------------------
# Install rules
# -----------------------------------------------------------------------------
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarvel" CACHE STRING
  "Where the CMake package files go, relative to the prefix")

install(TARGETS tarvel EXPORT tarvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tarvel_cli)
  # The command finds the library relative to itself, wherever the tree lands.
  file(RELATIVE_PATH _tarvel_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(tarvel_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_tarvel_bin_to_lib}")
  install(TARGETS tarvel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cli/tarvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/tarvel.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME tarvel)
endif()

install(EXPORT tarvelTargets NAMESPACE tarvel:: DESTINATION ${TARVEL_CMAKE_DIR} FILE tarvelTargets.cmake)
file(WRITE "${PROJECT_BINARY_DIR}/tarvelConfig.cmake.in" [=[
@PACKAGE_INIT@
# tarvel: make JPEG, PNG and BMP files smaller. Provides tarvel::tarvel.
include("${CMAKE_CURRENT_LIST_DIR}/tarvelTargets.cmake")
check_required_components(tarvel)
]=])
configure_package_config_file("${PROJECT_BINARY_DIR}/tarvelConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tarvelConfig.cmake"
  INSTALL_DESTINATION ${TARVEL_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tarvelConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tarvelConfig.cmake" "${PROJECT_BINARY_DIR}/tarvelConfigVersion.cmake"
  DESTINATION ${TARVEL_CMAKE_DIR})

# pkg-config: with the usual relative install dirs the file names its paths
# relative to its own location, so a tree installed with --prefix elsewhere
# (or moved afterwards) still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(_tarvel_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(_tarvel_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(_tarvel_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _tarvel_pc_up "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" _tarvel_pc_up "${_tarvel_pc_up}")
  set(_tarvel_pc_prefix "\${pcfiledir}/${_tarvel_pc_up}")
  set(_tarvel_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(_tarvel_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/tarvel.pc" "prefix=${_tarvel_pc_prefix}
libdir=${_tarvel_pc_libdir}
includedir=${_tarvel_pc_includedir}

Name: tarvel
Description: Make JPEG, PNG and BMP files smaller
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -ltarvel
Cflags: -I\${includedir}
")
install(FILES "${PROJECT_BINARY_DIR}/tarvel.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARVEL_BUILD_TESTS)
  set(_tarvel_sanitize_flags "")
  if(TARVEL_SANITIZE)
    # A consumer of the sanitized library must carry the same runtimes.
    set(_tarvel_sanitize_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME install_consumers
    COMMAND ${CMAKE_COMMAND}
      "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
      "-DWORK_DIR=${PROJECT_BINARY_DIR}/install-test"
      "-DC_COMPILER=${CMAKE_C_COMPILER}"
      "-DVERSION=${PROJECT_VERSION}"
      "-DSANITIZE_FLAGS=${_tarvel_sanitize_flags}"
      -P "${CMAKE_CURRENT_LIST_FILE}")
  set_tests_properties(install_consumers PROPERTIES TIMEOUT 240)
endif()
