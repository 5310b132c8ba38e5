# Fails when a user test program built with the build machine's C library
# included a header of the build machine's own kernel header package (the
# three host include directories the pattern below names): our programs
# spell out the records they use instead.
#   cmake -DDEPS=<the compiler's -MD dependency file> -P check_user_headers.cmake
file(READ ${DEPS} deps)
string(REGEX MATCHALL "[^ \t\n\\\\]*/(linux|asm|asm-generic)/[^ \t\n\\\\]*" bad "${deps}")
if(bad)
  list(REMOVE_DUPLICATES bad)
  string(REPLACE ";" " " bad "${bad}")
  message(FATAL_ERROR "${DEPS}: kernel header package headers included: ${bad}")
endif()
