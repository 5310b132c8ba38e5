# User-mode helpers and module requests: wait modes and results, the disable
# switch, the capability sets, modprobe requests and their limit, core dumps
# through a pipe helper (and a helper that crashes itself).
varno_qemu_test(NAME ktest.umh APPEND "ktest=umh" KTEST ALONE TIMEOUT 300
                EXPECT "request_module: runaway loop modprobe second"
                       "Process [0-9]+\\(umh_helper\\) has RLIMIT_CORE set to 1"
                       "Aborting core")
