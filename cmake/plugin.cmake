# The native plug-in files delivered with the service.
#
# corvane_plugin(<name> SOURCES ... [LIBM])
#   builds plugins/<name>/ as a shared library that exports only corvane_plugin_get_api and needs
#   nothing at run time but the C library (plus the maths library with LIBM, and libgcc_s for
#   unwinding in C++ sources, whose C++ runtime is linked in statically). The library and its
#   manifest.json land in <build>/plugins/<name>/, the preinstalled plug-in root next to the program,
#   so a build tree runs with its plug-ins in place. A ctest per file checks the exports and the
#   needed libraries with readelf and nm.
#   With OUTPUT_DIR <dir> the library lands in <dir> instead, without a manifest and outside the
#   bundled plug-ins: a test fixture built and checked like a delivered plug-in.
#
# corvane_plugin_sources(<target> <name>)
#   compiles the plug-in's sources into another target as well, so tests can reach its inner parts
#   (and, for the effects, build them with a fault hook).

set(CORVANE_BUNDLED_PLUGIN_DIR ${PROJECT_BINARY_DIR}/plugins)
set(CORVANE_PLUGIN_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/plugins/plugin.map)
set(CORVANE_PLUGIN_COMMON_SOURCES ${PROJECT_SOURCE_DIR}/plugins/common/plugin_text.c
                                   ${PROJECT_SOURCE_DIR}/plugins/common/plugin_entry.c
                                   ${PROJECT_SOURCE_DIR}/plugins/common/plugin_number.c)
set(CORVANE_PLUGIN_CHECK_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/check_plugin_file.cmake)
find_program(CORVANE_READELF readelf REQUIRED)
find_program(CORVANE_NM nm REQUIRED)

function(corvane_plugin name)
  cmake_parse_arguments(P "LIBM" "OUTPUT_DIR" "SOURCES" ${ARGN})
  set(target corvane_plugin_${name})
  set(out_dir ${CORVANE_BUNDLED_PLUGIN_DIR}/${name})
  if(P_OUTPUT_DIR)
    set(out_dir ${P_OUTPUT_DIR})
  endif()
  add_library(${target} MODULE ${P_SOURCES} ${CORVANE_PLUGIN_COMMON_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/plugins/common)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX lib LIBRARY_OUTPUT_DIRECTORY ${out_dir}
    C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CORVANE_PLUGIN_VERSION_SCRIPT})
  target_link_options(${target} PRIVATE -Wl,--version-script=${CORVANE_PLUGIN_VERSION_SCRIPT} -Wl,--as-needed
                      -static-libstdc++)
  # Sanitizer runtimes resolve their symbols when the host loads the plug-in.
  if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(P_LIBM)
    target_link_libraries(${target} PRIVATE m)
  endif()
  if(NOT P_OUTPUT_DIR)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/manifest.json ${out_dir}/manifest.json COPYONLY)
    set_property(GLOBAL APPEND PROPERTY CORVANE_PLUGIN_TARGETS ${target})
  endif()

  # Instrumented builds need the sanitizer runtimes, so the check runs on plain builds only.
  if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
    set(needed libc.so.6 libgcc_s.so.1 ld-linux-x86-64.so.2)
    if(P_LIBM)
      list(APPEND needed libm.so.6)
    endif()
    string(REPLACE ";" "," needed "${needed}")
    add_test(NAME plugin_file_check.${name}
             COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DALLOWED_NEEDED=${needed}
                     -DREADELF=${CORVANE_READELF} -DNM=${CORVANE_NM} -P ${CORVANE_PLUGIN_CHECK_SCRIPT})
  endif()
endfunction()

function(corvane_plugin_sources target name)
  get_target_property(sources corvane_plugin_${name} SOURCES)
  get_target_property(dir corvane_plugin_${name} SOURCE_DIR)
  foreach(source ${sources})
    if(IS_ABSOLUTE ${source})
      target_sources(${target} PRIVATE ${source})
    else()
      target_sources(${target} PRIVATE ${dir}/${source})
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/plugins/common
                                              ${dir})
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
endfunction()
