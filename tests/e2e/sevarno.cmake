# Sevarno chosen at boot (security=sevarno): sevarnofs, loading a policy of
# three domains compiled by tests/tools/sevarno_policy.py (and a variant that
# checks every packet, and one with labelled IPsec), labels through
# extended attributes and /proc/<pid>/attr, and allowed and denied opens in
# permissive and enforcing mode, and MLS levels under a second policy, on 1
# and 4 processors (sevarno_smp4/ links the scripts). The module is inactive
# in every other boot.
set(_sevdir ${CMAKE_CURRENT_BINARY_DIR}/sevarno-policies)
set(_sevfiles)
foreach(_pol test mls)
  add_custom_command(OUTPUT ${_sevdir}/${_pol}.pol
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/${_pol}.te
            -o ${_sevdir}/${_pol}.pol
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/${_pol}.te ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
    VERBATIM)
  list(APPEND _sevfiles ${_sevdir}/${_pol}.pol:/etc/sevarno/${_pol}.pol:644)
endforeach()
# The packet-check policy: test.te with net.te's network rules.
add_custom_command(OUTPUT ${_sevdir}/net.pol
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te
          ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/net.te -o ${_sevdir}/net.pol
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/net.te
          ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
  VERBATIM)
list(APPEND _sevfiles ${_sevdir}/net.pol:/etc/sevarno/net.pol:644)
# The class-0 query policy: test.te with classes.te's classes.
add_custom_command(OUTPUT ${_sevdir}/classes.pol
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te
          ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/classes.te -o ${_sevdir}/classes.pol
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/classes.te
          ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
  VERBATIM)
list(APPEND _sevfiles ${_sevdir}/classes.pol:/etc/sevarno/classes.pol:644)
# The labelled IPsec policy: test.te with ipsec.te's association rules.
add_custom_command(OUTPUT ${_sevdir}/ipsec.pol
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te
          ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/ipsec.te -o ${_sevdir}/ipsec.pol
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/ipsec.te
          ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
  VERBATIM)
list(APPEND _sevfiles ${_sevdir}/ipsec.pol:/etc/sevarno/ipsec.pol:644)
# And the same under the network peer controls: net.te and ipsecnet.te too.
add_custom_command(OUTPUT ${_sevdir}/ipsecnet.pol
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te
          ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/net.te ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/ipsec.te
          ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/ipsecnet.te -o ${_sevdir}/ipsecnet.pol
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/net.te
          ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/ipsec.te ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/ipsecnet.te
          ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
  VERBATIM)
list(APPEND _sevfiles ${_sevdir}/ipsecnet.pol:/etc/sevarno/ipsecnet.pol:644)
varno_e2e_check_suite(NAME sevarno SMP 1 APPEND "security=sevarno" PROGRAMS sevarno_e2e sevarno_ipsec
  FILES ${_sevfiles} EXPECT "SEVarno:  Initializing.")
varno_e2e_check_suite(NAME sevarno_smp4 SMP 4 APPEND "security=sevarno" PROGRAMS sevarno_e2e sevarno_ipsec
  FILES ${_sevfiles} EXPECT "SEVarno:  Initializing.")
