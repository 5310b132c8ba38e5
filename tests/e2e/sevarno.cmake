# Sevarno chosen at boot (security=sevarno): sevarnofs, loading a policy of
# three domains compiled by tests/tools/sevarno_policy.py, labels through
# extended attributes and /proc/<pid>/attr, and allowed and denied opens in
# permissive and enforcing mode. The module is inactive in every other boot.
set(_sevdir ${CMAKE_CURRENT_BINARY_DIR}/sevarno-policies)
add_custom_command(OUTPUT ${_sevdir}/test.pol
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sevdir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te
          -o ${_sevdir}/test.pol
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sevarno/test.te ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py VERBATIM)
varno_e2e_check_suite(NAME sevarno SMP 1 APPEND "security=sevarno" PROGRAMS sevarno_e2e
  FILES ${_sevdir}/test.pol:/etc/sevarno/test.pol:644
  EXPECT "SEVarno:  Initializing.")
