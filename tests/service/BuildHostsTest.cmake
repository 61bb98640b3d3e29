# The built-in hosts must be HTTPS addresses: the rule itself over a table of addresses, then a
# real configuration of the project with hosts that are not, which must stop and name each one.
# Arguments: SOURCE_DIR, WORK_DIR, GENERATOR, CXX.

include(${SOURCE_DIR}/cmake/HttpsAddress.cmake)

set(failures 0)
macro(expect url want)
  tessra_is_https(got "${url}")
  if(NOT got STREQUAL "${want}")
    message(SEND_ERROR "\"${url}\": ${got}, expected ${want}")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

expect("https://download.tessra.example" TRUE)
expect("HTTPS://api.tessra.example/v1" TRUE)
expect("hTtPs://h:8443?x" TRUE)
expect("https://user@h" TRUE)
expect("https://[::1]:443/" TRUE)
expect("http://download.tessra.example" FALSE)
expect("https:download.tessra.example" FALSE)
expect("https:/download.tessra.example" FALSE)
expect("https://" FALSE)
expect("https:///path" FALSE)
expect("https://:443/" FALSE)
expect("https://user@/" FALSE)
expect("https://[]/" FALSE)
expect("ftp://h" FALSE)
expect("download.tessra.example" FALSE)
expect("" FALSE)

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DTESSRA_TESTS=OFF -DTESSRA_BENCH=OFF -DTESSRA_DOWNLOAD_HOST=http://download.tessra.example
          -DTESSRA_API_HOST=https:api.tessra.example -DTESSRA_API_CDN_HOST=https://api-cdn.tessra.example
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK_DIR}")
if(rc EQUAL 0)
  message(SEND_ERROR "configuring with plain hosts succeeded:\n${out}${err}")
  math(EXPR failures "${failures} + 1")
endif()
foreach(named "TESSRA_DOWNLOAD_HOST must be" "TESSRA_API_HOST must be")
  string(FIND "${err}" "${named}" at)
  if(at LESS 0)
    message(SEND_ERROR "the refusal does not say \"${named}\":\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
string(FIND "${err}" "TESSRA_API_CDN_HOST must be" at)
if(at GREATER_EQUAL 0)
  message(SEND_ERROR "an HTTPS host was refused:\n${err}")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failure(s)")
endif()
