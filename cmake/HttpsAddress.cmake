# The client's rule for an HTTPS address (helpers/UrlHelper.cpp), for addresses fixed at build
# time: the scheme "https" in any case, then "://", then a host that is not empty (after any
# user part, before any port).

# tessra_is_https(OUT URL): OUT is TRUE when URL is an HTTPS address, else FALSE.
function(tessra_is_https out url)
  set(result FALSE)
  if(url MATCHES "^[Hh][Tt][Tt][Pp][Ss]://([^/?#]*)")
    set(hostport "${CMAKE_MATCH_1}")
    string(FIND "${hostport}" "@" at REVERSE)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${hostport}" ${at} -1 hostport)
    endif()
    if(hostport MATCHES "^\\[")
      # An IPv6 literal: its colons are not a port.
      if(hostport MATCHES "^\\[[^]]+]")
        set(result TRUE)
      endif()
    elseif(hostport MATCHES "^[^:]")
      set(result TRUE)
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# tessra_require_https(VAR...): stops the configuration, naming each variable whose value is not
# an HTTPS address. The access key, the remote configuration and the tools go to these hosts.
function(tessra_require_https)
  set(bad FALSE)
  foreach(var IN LISTS ARGN)
    tessra_is_https(ok "${${var}}")
    if(NOT ok)
      message(SEND_ERROR "${var} must be an https:// address with a host, not \"${${var}}\"")
      set(bad TRUE)
    endif()
  endforeach()
  if(bad)
    message(FATAL_ERROR "The service's built-in hosts are reached over HTTPS only.")
  endif()
endfunction()
