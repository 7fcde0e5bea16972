# corvane_library(<name> DEPS ...): the library of one source folder, built from every .cpp in it
# (sub-folders included), with explicit dependencies so that a lower layer never includes a higher one.
# Sub-folders with a CMakeLists.txt of their own are libraries of their own and are left out.
function(corvane_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(nested ${nested_lists})
    get_filename_component(nested_dir ${nested} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(sources)
    add_library(${name} ${sources})
    target_link_libraries(${name} PUBLIC corvane_util ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE corvane_util ${L_DEPS})
  endif()
endfunction()

# corvane_module_tests(<name> LIBS ...): every *_test.cpp of the current test folder in one executable;
# sub-folders with a CMakeLists.txt of their own build their own.
function(corvane_module_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(nested ${nested_lists})
    get_filename_component(nested_dir ${nested} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(sources)
    corvane_test(${name} SOURCES ${sources} LIBS ${T_LIBS})
  endif()
endfunction()
