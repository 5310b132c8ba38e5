# /sys/kernel/boot_params: the zero page and the boot loader's setup_data
# records (QEMU passes none here; crafted records are linked in by the suite).
varno_qemu_test(NAME ktest.boot_params_sysfs APPEND "ktest=boot_params_sysfs" KTEST)
