# Debian's trinity, the system call fuzzer, as an unprivileged user on four
# processors for ten minutes (trinity/10-trinity.sh): no oops, no warning, no
# taint. Soak only (cmake -DVARNO_QEMU_SOAK=ON, then ctest -R soak.trinity);
# the boot options "trinity_time=<seconds>" and "trinity_args=<a>,<b>" set the
# length and add trinity options when booting the image by hand, and
# "trinity_family=<PF_NAME>" gives it socket descriptors of that family.
if(NOT VARNO_QEMU_SOAK)
  return()
endif()
find_program(VARNO_TRINITY trinity PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)
if(NOT VARNO_TRINITY)
  message(WARNING "trinity missing (apt-get install trinity): no e2e.soak.trinity")
  return()
endif()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _trinity_lib)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/trinity-check-lib.sh "E2E_SUITE=trinity\n${_trinity_lib}")
varno_e2e_image(NAME trinity INIT init/checks.sh
  FILES ${CMAKE_CURRENT_BINARY_DIR}/trinity-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        trinity/10-trinity.sh:/etc/e2e.d/10-trinity.sh:644
  HOST_PROGRAMS ${VARNO_TRINITY})
varno_e2e_test(NAME soak.trinity IMAGE trinity SMP 4 TIMEOUT 1800
  APPEND "trinity_time=600" QEMU_ARGS -m 1G
  EXPECT "^E2E: trinity tainted=0 faults=0" "^E2E: trinity trinity ok"
  REJECT "E2E FAIL")
# The socket system calls alone, on IPv6 sockets, five minutes: two first
# sends of one shared unbound IPv6 socket once hashed it twice and left it in
# the table after its close. Not on IPv4 ones: trinity's own main process
# then dies now and then (in one boot of two) of a segmentation fault at
# address 0x21, reading the last entry of its table of 45 IP protocols as if
# it had 46 (the entry past them holds 1), the kernel quiet.
set(_trinity_sock_calls "-c,socket,-c,socketpair,-c,bind,-c,connect,-c,listen,-c,accept,-c,accept4")
string(APPEND _trinity_sock_calls ",-c,sendto,-c,recvfrom,-c,sendmsg,-c,recvmsg,-c,sendmmsg,-c,recvmmsg")
string(APPEND _trinity_sock_calls ",-c,setsockopt,-c,getsockopt,-c,shutdown,-c,getsockname,-c,getpeername")
string(APPEND _trinity_sock_calls ",-c,close,-c,read,-c,write,-c,poll,-c,ioctl")
varno_e2e_test(NAME soak.trinity_inet6 IMAGE trinity SMP 4 TIMEOUT 900
  APPEND "trinity_time=300 trinity_family=PF_INET6 trinity_args=${_trinity_sock_calls}" QEMU_ARGS -m 1G
  EXPECT "^E2E: trinity tainted=0 faults=0" "^E2E: trinity trinity ok"
  REJECT "E2E FAIL")
