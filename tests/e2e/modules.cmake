# The shipped modules from user space: dummy loaded on demand by
# `ip link add ... type dummy` (the kernel runs busybox modprobe, which finds
# it through modules.alias), 7319 under a test board driver for QEMU's
# NE2000 ISA card talking to QEMU's user-mode network (ARP, and a 2 MiB file
# of random bytes that http_serve.py serves on the host's loopback, fetched
# with wget through QEMU's forward and posted back, judged on its md5 both
# ways), the C2 port class
# with a simulated port, module files the loader must refuse, and a live
# patch of a test module switched through /sys/kernel/livepatch.
set(_rel /lib/modules/${VARNO_RELEASE})
set(_tree ${VARNO_E2E_DIR}/modules-tree)
set(_mods 7319 dummy core 6174 mesura mesura_6174 c2port_test ne2k_test)
varno_module_tree(${_tree} ${_mods})
set(_files ${_tree}/modules.dep:${_rel}/modules.dep:644 ${_tree}/modules.alias:${_rel}/modules.alias:644)
foreach(_m ${_mods} ktmod_export ktmod_use ktmod_bad_crc ktmod_bad_layout ktmod_unknown ktmod_vermagic
           ktmod_lp_target ktmod_lp_patch)
  list(APPEND _files ${VARNO_MODULE_DIR}/${_m}.ko:${_rel}/${_m}.ko:644)
endforeach()
set(_bad ${VARNO_E2E_DIR}/modules-bad)
add_custom_command(OUTPUT ${_bad}/short.ko ${_bad}/badmagic.ko ${_bad}/overlong.ko
  COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/modules_bad.py ${VARNO_MODULE_DIR}/dummy.ko ${_bad}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/modules_bad.py ${VARNO_MODULE_DIR}/dummy.ko VERBATIM
  COMMENT "Breaking module files for the loader's refusals")
foreach(_b short badmagic overlong)
  list(APPEND _files ${_bad}/${_b}.ko:/lib/bad/${_b}.ko:644)
endforeach()
varno_e2e_check_suite(NAME modules SMP 1 FILES ${_files}
  APPEND "e2e.http_port=@PORT@ e2e.http_bytes=@BYTES@"
  QEMU_ARGS -netdev user,id=n0 -device ne2k_isa,netdev=n0,iobase=0x300,irq=9
  EXPECT "^E2E: ne2k wget md5 @MD5@$" "^E2E: ne2k wget post md5 @MD5@$"
  WRAP ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/http_serve.py --bytes 2097152 --)
