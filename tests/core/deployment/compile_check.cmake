# Generates a header from a good deployment file, compiles and runs a check
# that the values survive quoting exactly.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/ZarvekDeployment.cmake")
zarvek_generate_deployment("${ZARVEK_DEPLOYMENT}" "${OUT}")
set(exe "${INCLUDE_DIR}/check_good")
execute_process(COMMAND "${CXX}" -std=c++20 -I "${INCLUDE_DIR}" "${CHECK_SOURCE}" -o "${exe}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generated header does not compile")
endif()
execute_process(COMMAND "${exe}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generated values differ from the file")
endif()
