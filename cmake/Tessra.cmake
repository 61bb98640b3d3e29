# Shared build settings for the project's own targets.

include(${CMAKE_CURRENT_LIST_DIR}/StandardWarnings.cmake)

if(TESSRA_SANITIZE)
  set(TESSRA_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${TESSRA_SAN_FLAGS})
  add_link_options(${TESSRA_SAN_FLAGS})
endif()
if(TESSRA_TSAN)
  set(TESSRA_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${TESSRA_TSAN_FLAGS})
  add_link_options(${TESSRA_TSAN_FLAGS})
endif()

# tessra_library(NAME DEPS ...): a static library of every .cpp in the calling folder but
# main.cpp, with the repository root on the include path.
function(tessra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TESSRA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tessra_test(NAME DEPS ...): one GoogleTest program of every .cpp in the calling folder.
function(tessra_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${TESSRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
