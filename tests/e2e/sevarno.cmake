# Sevarno chosen at boot (security=sevarno): sevarnofs, loading a policy of
# three domains compiled by tests/tools/sevarno_policy.py, labels through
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
varno_e2e_check_suite(NAME sevarno SMP 1 APPEND "security=sevarno" PROGRAMS sevarno_e2e
  FILES ${_sevfiles} EXPECT "SEVarno:  Initializing.")
varno_e2e_check_suite(NAME sevarno_smp4 SMP 4 APPEND "security=sevarno" PROGRAMS sevarno_e2e
  FILES ${_sevfiles} EXPECT "SEVarno:  Initializing.")
