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
# A variant: test.te with the named .te files' rules added.
function(_sev_variant out)
  set(_srcs ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te)
  foreach(_te ${ARGN})
    list(APPEND _srcs ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/${_te}.te)
  endforeach()
  add_custom_command(OUTPUT ${_sevdir}/${out}.pol
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${_srcs} -o ${_sevdir}/${out}.pol
    DEPENDS ${_srcs} ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
    VERBATIM)
  list(APPEND _sevfiles ${_sevdir}/${out}.pol:/etc/sevarno/${out}.pol:644)
  set(_sevfiles ${_sevfiles} PARENT_SCOPE)
endfunction()
# The packet-check policy: test.te with net.te's network rules.
_sev_variant(net net)
# The class-0 query policy: test.te with classes.te's classes.
_sev_variant(classes classes)
# The labelled IPsec policy: test.te with ipsec.te's association rules.
_sev_variant(ipsec ipsec)
# And the same under the network peer controls: net.te and ipsecnet.te too.
_sev_variant(ipsecnet net ipsec ipsecnet)
# One boolean file labelled by its own path, and a boolean whose file path
# is a page long.
_sev_variant(boolpath boolpath)
_sev_variant(longbool longbool)
varno_e2e_check_suite(NAME sevarno SMP 1 APPEND "security=sevarno" PROGRAMS sevarno_e2e sevarno_ipsec
  FILES ${_sevfiles} EXPECT "SEVarno:  Initializing.")
varno_e2e_check_suite(NAME sevarno_smp4 SMP 4 APPEND "security=sevarno" PROGRAMS sevarno_e2e sevarno_ipsec
  FILES ${_sevfiles} EXPECT "SEVarno:  Initializing.")
