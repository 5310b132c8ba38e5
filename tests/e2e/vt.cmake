# The virtual consoles from user space: one boot of busybox with the check
# scripts of vt/ (see varno_e2e_check_suite): screen-memory devices, the
# keyboard's and the consoles' requests.
varno_e2e_check_suite(NAME vt PROGRAMS vt_screen kbd_ioctl vt_ioctl)
