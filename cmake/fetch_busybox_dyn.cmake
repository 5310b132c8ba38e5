# Fetches Debian's dynamically linked busybox (package "busybox") into
# ${DIR} with apt-get download and unpacks it to ${DIR}/root; a package
# fetched before is reused, so the build works offline once it is cached.
file(MAKE_DIRECTORY ${DIR})
file(GLOB _debs ${DIR}/busybox_*.deb)
if(NOT _debs)
  execute_process(COMMAND apt-get download busybox WORKING_DIRECTORY ${DIR} RESULT_VARIABLE _rc)
  file(GLOB _debs ${DIR}/busybox_*.deb)
  if(NOT _rc EQUAL 0 OR NOT _debs)
    message(FATAL_ERROR "apt-get download busybox failed")
  endif()
endif()
list(GET _debs 0 _deb)
execute_process(COMMAND dpkg-deb -x ${_deb} ${DIR}/root RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS ${DIR}/root/bin/busybox)
  message(FATAL_ERROR "unpacking ${_deb} failed")
endif()
file(TOUCH ${DIR}/root/bin/busybox)
