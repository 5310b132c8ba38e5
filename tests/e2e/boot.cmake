# The initial root file system end to end: archives unpacked, the first
# program found and run, and what a corrupt archive does to the boot.

# Two concatenated archives after the built-in one: busybox with the usual
# /init, then a second archive (zero padding between them) that adds a check
# script. The unknown boot options reach init as an argument and an
# environment entry.
varno_e2e_image(NAME second NO_BUSYBOX FILES init/second-archive.sh:/etc/e2e.d/10-second.sh)
varno_e2e_image(NAME plain INIT init/checks.sh FILES init/alt-init.sh:/sbin/alt-init:755
                init/not-exec.txt:/etc/not-exec:644 APPEND second)
varno_e2e_test(NAME plain IMAGE plain APPEND "e2earg e2evar=yes"
  EXPECT "Unpacking initramfs\\.\\.\\.\\s*$"
         "^E2E: init ran as pid 1 from /init"
         "^E2E: args \\[e2earg\\]"
         "^E2E: env HOME=/ TERM=varno e2evar=yes"
         "^E2E: console node from the built-in archive"
         "^E2E: root directory from the built-in archive"
         "^E2E: shell arithmetic 42"
         "^E2E: second archive unpacked")

# "mem=48M" on a machine of 256 MiB: the loader put the archive near the
# top of RAM, beyond the direct mapping; it is moved below the limit
# (read through the early mapping windows, a chunk at a time) and runs.
# Where below 48 MiB depends on the image's size. The kernel image sits at
# 16 MiB and the alignment gaps in it are freed only after the archive is
# unpacked, so the limit leaves room for an image that grows by a step.
varno_e2e_test(NAME initrd_above_mem IMAGE plain APPEND "mem=48M"
  EXPECT "Move RAMDISK from \\[mem 0x0f[0-9a-f]{6}-0x0f[0-9a-f]{6}\\] to \\[mem 0x0(0[0-9a-f]|1[0-9a-f]|2[0-9a-f])[0-9a-f]{5}-0x0(0[0-9a-f]|1[0-9a-f]|2[0-9a-f])[0-9a-f]{5}\\]"
         "^E2E: init ran as pid 1 from /init" "^E2E: second archive unpacked")

# "rdinit=" names the program instead of /init; "init=" is run when that fails.
varno_e2e_test(NAME rdinit IMAGE plain APPEND "rdinit=/sbin/alt-init"
  EXPECT "^E2E: alternative init ran as pid 1 from /sbin/alt-init"
  REJECT "E2E: init ran")
varno_e2e_test(NAME init_after_rdinit IMAGE plain APPEND "rdinit=/etc/not-exec init=/sbin/alt-init"
  EXPECT "Failed to execute /etc/not-exec \\(error -13\\)"
         "^E2E: alternative init ran as pid 1 from /sbin/alt-init")
# A failing "init=" program is fatal.
varno_e2e_test(NAME init_missing IMAGE plain APPEND "rdinit=/etc/not-exec init=/sbin/none"
  PANIC "Requested init /sbin/none failed \\(error -2\\)\\.")

# Without /init and without a usable "rdinit=" or "init=", the fixed list:
# /sbin/init here exists but cannot run, /etc/init is next. With none of
# them, the boot ends in the "No working init found." panic.
varno_e2e_image(NAME fallback NO_LINKS FILES init/fallback-init.sh:/etc/init:755
                init/not-exec.txt:/sbin/init:644 init/not-exec.txt:/etc/not-exec:644)
varno_e2e_test(NAME fallback IMAGE fallback APPEND "rdinit=/etc/not-exec"
  EXPECT "Failed to execute /etc/not-exec \\(error -13\\)"
         "Starting init: /sbin/init exists but couldn't execute it \\(error -13\\)"
         "^E2E: fallback init ran as pid 1 from /etc/init")
varno_e2e_image(NAME no_init NO_LINKS FILES init/not-exec.txt:/etc/not-exec:644)
varno_e2e_test(NAME no_working_init IMAGE no_init APPEND "rdinit=/etc/not-exec"
  PANIC "No working init found\\."
  EXPECT "Failed to execute /etc/not-exec \\(error -13\\)")
# No /init at all: the root device is mounted instead, and there is none.
varno_e2e_test(NAME no_root_device IMAGE no_init
  PANIC "VFS: Unable to mount root fs on unknown-block\\(0,0\\)"
  EXPECT "No filesystem could mount root, tried: \\s*$")

# Corrupt archives. A plain archive whose end is cut off keeps what it had
# (/init and busybox come first) and says nothing; a member in the old portable format, one in the
# checksum variant, a magic of neither kind and a name without its NUL stop
# the unpacking with the first error, and the boot goes on without /init.
varno_e2e_image(NAME truncated INIT init/checks.sh CORRUPT truncate)
varno_e2e_test(NAME truncated IMAGE truncated EXPECT "^E2E: init ran as pid 1")
foreach(_c "magic;no cpio magic" "crc;no cpio magic"
           "name-nul;malformed archive: name without its NUL")
  list(GET _c 0 _how)
  list(GET _c 1 _msg)
  string(REPLACE "-" "_" _n ${_how})
  varno_e2e_image(NAME corrupt_${_n} INIT init/checks.sh CORRUPT ${_how})
  varno_e2e_test(NAME corrupt_${_n} IMAGE corrupt_${_n}
    PANIC "VFS: Unable to mount root fs on unknown-block\\(0,0\\)"
    EXPECT "Initramfs unpacking failed: ${_msg}\\s*$")
endforeach()
