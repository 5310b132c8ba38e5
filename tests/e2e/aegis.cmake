# Aegis chosen with "security=aegis": policy streams compiled from the text
# forms of aegis_policies/ by tools/aegis_policy.py, loaded, replaced and
# removed through securityfs while aegis_probe reads two files.
set(_aegis_blobs "")
foreach(_p enforce complain hat exec exec_ux onexec nocap ns dup rename_self hat_fifo rename_hat)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/aegis-${_p}.bin)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tools/aegis_policy.py
            ${CMAKE_CURRENT_SOURCE_DIR}/aegis_policies/${_p}.txt ${_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/aegis_policy.py ${CMAKE_CURRENT_SOURCE_DIR}/aegis_policies/${_p}.txt
    VERBATIM)
  list(APPEND _aegis_blobs ${_out}:/etc/aegis/${_p}.bin:644)
endforeach()
# aegis_peer, a second copy of the probe, is the target of the exec rules.
varno_e2e_check_suite(NAME aegis PROGRAMS aegis_probe
  FILES ${_aegis_blobs} ${VARNO_UPROG_DIR}/aegis_probe:/bin/aegis_peer:755 APPEND "security=aegis" SMP 2)
