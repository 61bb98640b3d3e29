# Warnings for the project's own targets, chosen per compiler. Each flag is probed first, so an
# older or another vendor's compiler (Apple clang) takes what it knows and skips the rest.
# Sets TESSRA_WARNINGS; -Werror only with TESSRA_WERROR, so a newer compiler's new warning never
# stops a user's build.

include(CheckCXXCompilerFlag)

option(TESSRA_WERROR "Treat compiler warnings as errors" OFF)

set(TESSRA_WARNINGS "")

# Probes the warning and adds the flag to TESSRA_WARNINGS if the compiler takes it. For -Wno-X the
# probe is -WX, since GCC accepts any -Wno-X silently.
function(tessra_add_warning flag)
  string(REGEX REPLACE "^-Wno-(error=)?" "-W" probe "${flag}")
  string(MAKE_C_IDENTIFIER "TESSRA_CXX_HAS${probe}" var)
  check_cxx_compiler_flag("${probe}" ${var})
  if(${var})
    list(APPEND TESSRA_WARNINGS "${flag}")
    set(TESSRA_WARNINGS "${TESSRA_WARNINGS}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(flag -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
               -Wimplicit-fallthrough)
    tessra_add_warning(${flag})
  endforeach()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(flag -Wshadow=local -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
    tessra_add_warning(${flag})
  endforeach()
  # GCC 12 at -O3 reports overlapping copies inside libstdc++'s own std::string concatenation.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    tessra_add_warning(-Wno-restrict)
  endif()
endif()
# Clang has no local-only shadow warning: its -Wshadow also flags parameters named like members
# and names from enclosing namespaces, which the project allows.

if(TESSRA_WERROR)
  list(APPEND TESSRA_WARNINGS -Werror)
endif()
