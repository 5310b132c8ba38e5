# KAGAMI chosen with "security=kagami": the loader /sbin/kagami-init runs at
# the first execution of the trigger and writes the policy; a domain learns
# the files its program reads, then in enforcing mode is refused what it did
# not learn; written policy reads back as written and malformed lines leave
# it as it was.
varno_e2e_check_suite(NAME kagami APPEND "security=kagami KAGAMI_trigger=/sbin/kagami-trigger"
  FILES kagami/kagami-init:/sbin/kagami-init:755 kagami/kagami-trigger:/sbin/kagami-trigger:755
        kagami/kprobe:/bin/kprobe:755 kagami/kexec:/bin/kexec:755
        kagami/kself:/bin/kself:755 kagami/krun:/bin/krun:755 kagami/kwhere:/bin/kwhere:755 PROGRAMS kagami_supervisor kagami_net kagami_mount)
