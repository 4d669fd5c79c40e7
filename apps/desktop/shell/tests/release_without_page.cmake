# Configuring the tree without the built page must stop with the way to build it: the
# program never ships without its page.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P release_without_page.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/no-page)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DVELMORA_DESKTOP_PAGE_DIR=${WORK_DIR}/no-page
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK_DIR})
if(status EQUAL 0)
  message(FATAL_ERROR "configuring without the built page succeeded:\n${out}${err}")
endif()
# CMake wraps the message at its own width, which moves with the length of the paths in it.
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
foreach(expected "holds none" "cd apps/desktop && npm ci && npm run build")
  string(FIND "${flat}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the error does not say \"${expected}\":\n${err}")
  endif()
endforeach()
