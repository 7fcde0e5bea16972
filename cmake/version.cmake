# Build-time identity of the service: the version text and the 40-character revision it was
# built from (zeros outside a git checkout).
# project(VERSION) takes numbers only; the version text may carry a pre-release tag.
set(CORVANE_VERSION "3.0.3-rc9.16" CACHE STRING "Version text of corvane-core")
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE CORVANE_BUILD_SHA
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _corvane_git_result)
if(NOT _corvane_git_result EQUAL 0 OR NOT CORVANE_BUILD_SHA MATCHES "^[0-9a-f]+$")
  set(CORVANE_BUILD_SHA "0000000000000000000000000000000000000000")
endif()
configure_file(${PROJECT_SOURCE_DIR}/core/src/util/build_info.h.in
               ${PROJECT_BINARY_DIR}/generated/util/build_info.h @ONLY)
