# The programs are built like Debian's own: with the flags of `dpkg-buildflags` with every hardening
# feature on (PIE, stack protector, fortified libc calls, relocations read-only and bound at start).
# The build type still chooses optimisation and debug information, and the path map that
# dpkg-buildflags derives from the working folder is left out, so that checkouts in different folders
# share compiled objects.
find_program(PALLASTON_DPKG_BUILDFLAGS dpkg-buildflags)
function(pallaston_buildflags VAR KIND FALLBACK)
  if(PALLASTON_DPKG_BUILDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${PALLASTON_DPKG_BUILDFLAGS} --get ${KIND}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags UNIX_COMMAND "${flags}")
  else()
    set(flags ${FALLBACK})
  endif()
  list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]?|-f(file|debug|macro)-prefix-map=.*)$")
  set(${VAR} ${flags} PARENT_SCOPE)
endfunction()

pallaston_buildflags(PALLASTON_HARDEN_CXXFLAGS CXXFLAGS "-fstack-protector-strong;-Wformat;-Werror=format-security")
pallaston_buildflags(PALLASTON_HARDEN_CPPFLAGS CPPFLAGS "-D_FORTIFY_SOURCE=2")
pallaston_buildflags(PALLASTON_HARDEN_LDFLAGS LDFLAGS "-Wl,-z,relro;-Wl,-z,now")
# glibc's fortified calls need an optimising build; without one it only warns in every file.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(FILTER PALLASTON_HARDEN_CPPFLAGS EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
endif()
add_compile_options(${PALLASTON_HARDEN_CXXFLAGS} ${PALLASTON_HARDEN_CPPFLAGS})
add_link_options(${PALLASTON_HARDEN_LDFLAGS})
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
