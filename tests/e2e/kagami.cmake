# KAGAMI chosen with "security=kagami": the loader /sbin/kagami-init runs at
# the first execution of the trigger and writes the policy; domains learn the
# files, executions, environment, sockets and mounts of their programs, then
# in enforcing mode are refused what they did not learn (or what a
# supervisor on "query" denies); transitions follow the exception policy;
# written policy reads back as written, malformed lines and non-managers
# leave it as it was, and deleted policy is reclaimed.
varno_e2e_check_suite(NAME kagami APPEND "security=kagami KAGAMI_trigger=/sbin/kagami-trigger"
  FILES kagami/kagami-init:/sbin/kagami-init:755 kagami/kagami-trigger:/sbin/kagami-trigger:755
        kagami/kprobe:/bin/kprobe:755 kagami/kexec:/bin/kexec:755
        kagami/kself:/bin/kself:755 kagami/krun:/bin/krun:755 kagami/kwhere:/bin/kwhere:755
        kagami/kwrite:/bin/kwrite:755 kagami/kpaths:/bin/kpaths:755 PROGRAMS kagami_supervisor kagami_net kagami_mount)
