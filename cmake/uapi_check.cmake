# The user-ABI headers (include/uapi/) are read by user programs written in C:
# each must compile on its own as C, freestanding, with warnings as errors.
file(GLOB VARNO_UAPI_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/uapi/varno/*.h)
set(_stamps "")
foreach(_h ${VARNO_UAPI_HEADERS})
  get_filename_component(_n ${_h} NAME_WE)
  set(_stamp ${CMAKE_BINARY_DIR}/uapi-check/${_n}.stamp)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_C_COMPILER} -std=gnu11 -ffreestanding -nostdinc -isystem ${VARNO_CC_INCLUDE}
            -I${CMAKE_SOURCE_DIR}/include -fsyntax-only -Wall -Wextra -Werror -include ${_h} -x c /dev/null
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${_h}
    COMMENT "Checking ${_n}.h as C" VERBATIM)
  list(APPEND _stamps ${_stamp})
endforeach()
add_custom_target(uapi_headers_c ALL DEPENDS ${_stamps})
