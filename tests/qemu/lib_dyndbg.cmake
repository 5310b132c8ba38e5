# Dynamic debug on the real image: the descriptor section the link collects,
# and queries from the boot line (per-module "dyndbg" and "ddebug_query=").
varno_qemu_test(NAME dyndbg.module_param APPEND "loglevel=8 params.dyndbg" ALLOW panic TIMEOUT 60
  EXPECT "doing early, parsing ARGS: '"
  REJECT "dynamic_debug:.*(failed|empty)")

varno_qemu_test(NAME dyndbg.boot_query
  APPEND "loglevel=8 dynamic_debug.verbose=1 ddebug_query=\"func parse_args +pf\""
  ALLOW panic TIMEOUT 60
  EXPECT "dynamic_debug:dynamic_debug_init: ddebug_query param name is deprecated, change it to dyndbg"
         "dynamic_debug:ddebug_change: changed kernel/params.cpp:[0-9]+ \\[params\\]parse_args =pf"
         "dynamic_debug:dynamic_debug_init: 1 changes by ddebug_query"
         "parse_args: doing early, parsing ARGS: '"
  REJECT "dynamic_debug:.*(failed|empty)")

# The control file in debugfs (listing and queries), prefixes with the real
# current task, and device and network-device messages in the log ring.
varno_qemu_test(NAME ktest.kernel_build.dyndbg APPEND "ktest=dyndbg" KTEST)
