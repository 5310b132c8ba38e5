# User-mode helpers and module requests: wait modes and results, the disable
# switch, the capability sets, modprobe requests and their limit, a core dump
# through a pipe helper.
varno_qemu_test(NAME ktest.umh APPEND "ktest=umh" KTEST ALONE TIMEOUT 300
                EXPECT "request_module: runaway loop modprobe second")
