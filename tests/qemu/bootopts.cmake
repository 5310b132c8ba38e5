# Boot options of the log and the start-up code, judged on the serial log.
varno_qemu_test(NAME bootopts.log_buf_len APPEND "log_buf_len=1M" ALLOW panic
  EXPECT "log_buf_len: 1048576 bytes" "early log buf free: [0-9]+\\([0-9]+%\\)")

# "quiet": only messages more urgent than warnings reach the console. (What the
# early console replays when it registers, before "quiet" is parsed, still shows.)
# The console node named by "rdinit=" is no program: its failure is an error.
varno_qemu_test(NAME bootopts.quiet APPEND "quiet" ALLOW panic
  EXPECT "Failed to execute /dev/console \\(error -13\\)" "Kernel panic - not syncing: No working init"
  REJECT "setup_percpu:" "Kernel command line:")

# "loglevel=1": emergencies only (the panic), not even errors.
varno_qemu_test(NAME bootopts.loglevel APPEND "loglevel=1" ALLOW panic
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "Failed to execute /dev/console" "setup_percpu:")

# "ignore_loglevel" overrides "loglevel=". "pci=earlydump" dumps the host
# bridge's configuration space (Intel's vendor id first) during set-up;
# "routeirq" is a word of the platform's.
varno_qemu_test(NAME bootopts.ignore_loglevel APPEND "loglevel=1 ignore_loglevel initcall_debug pci=earlydump,routeirq"
  ALLOW panic
  EXPECT "debug: ignoring loglevel setting." "BIOS-e820:" "calling  .* @ 1"
    "pci 0000:00:00\\.0 config space:" "  00: 86 80 "
  REJECT "PCI: Unknown option")

# Without "debug" the initcall trace stays in the log, off the console.
varno_qemu_test(NAME bootopts.no_debug APPEND "initcall_debug" ALLOW panic
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "calling  ")

# Unknown options become init's environment and arguments.
varno_qemu_test(NAME bootopts.init_args
  APPEND "ktest=init_args ktest_init_args hello=world \"quoted=a b\" twice=first bareword twice=second loglevel=7 absentmod.param=1 debug -- after=dashes -- last=word"
  KTEST)

# More than 32 arguments for init: reported once the console exists.
varno_qemu_test(NAME bootopts.too_many_init_args
  APPEND "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 a33"
  ALLOW panic
  EXPECT "Kernel panic - not syncing: Too many boot init vars at `a3[23]'")

# A command line far beyond the 2048-byte limit: cut, never overrun.
string(REPEAT "absentmod.opt=1 " 200 _long_cmdline)
varno_qemu_test(NAME bootopts.overlong_cmdline APPEND "${_long_cmdline}" ALLOW panic
  EXPECT "Kernel command line: .*absentmod.opt=1 absentmod.opt=1"
         "Kernel panic - not syncing: No working init found.")
