# User-mode helpers and module requests: wait modes and results, the disable
# switch, the capability sets, modprobe requests and their limit, the format
# module requests of exec, core dumps through a pipe helper (a helper that
# crashes itself, a dump over core_pipe_limit, the helper's arguments split
# past 64 KiB of the expanded name).
varno_qemu_test(NAME ktest.umh APPEND "ktest=umh" KTEST ALONE TIMEOUT 300
                EXPECT "request_module: runaway loop modprobe second"
                       "Process [0-9]+\\(umh_helper\\) has RLIMIT_CORE set to 1"
                       "Aborting core"
                       "Pid [0-9]+\\(core_crash\\) over core_pipe_limit")
