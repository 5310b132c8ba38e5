# The C2 port class with a simulated port and target (c2port_test):
# /sys/class/c2port/c2port0 and its files; ids and flash need the lines
# taken, flash needs programming enabled, a reset drops it again; a flash
# read moves at most 128 bytes per call; a dead target gives EIO (and leaves
# flash programming off); a new port's files read whole as soon as they appear;
# a port registered while another is being removed is not refused.
P=/sys/class/c2port/c2port0
T=/sys/module/c2port_test/parameters
check "modprobe c2port_test" modprobe c2port_test
check_match "core loaded as a dependency" "^core " cat /proc/modules
check_match "a new port's files read whole from its announcement" "^15360$" cat $T/early_flash_size
check_match "a port registered while another leaves gets an id of its own" "^0$" cat $T/reuse_err
check "class directory" test -d /sys/class/c2port
check "c2port0" test -d $P
check_match "name" "^c2sim$" cat $P/name
check_match "flash_blocks_num" "^30$" cat $P/flash_blocks_num
check_match "flash_block_size" "^512$" cat $P/flash_block_size
check_match "flash_size" "^15360$" cat $P/flash_size
check_match "flash_data's size" "^15360$" stat -c %s $P/flash_data
check_match "access is 0" "^0$" cat $P/access
check_match "dev_id needs access: EBUSY" "busy" cat $P/dev_id
check_match "reset needs access: EBUSY" "busy" sh -c "echo 1 > $P/reset"
check_match "flash_access needs access: EBUSY" "busy" sh -c "echo 1 > $P/flash_access"
check_match "access refuses abc: EINVAL" "Invalid argument" sh -c "echo abc > $P/access"
check "take the lines" sh -c "echo 1 > $P/access"
check_match "access is 1" "^1$" cat $P/access
check_match "the board took the lines" "^1$" cat $T/lines_taken
check_match "dev_id" "^22$" cat $P/dev_id
check_match "rev_id" "^1$" cat $P/rev_id
check_match "flash read needs flash_access: EBUSY" "busy" dd if=$P/flash_data of=/dev/null bs=16 count=1
check "enable flash programming" sh -c "echo 1 > $P/flash_access"
check_match "flash_access is 1" "^1$" cat $P/flash_access
check_match "the target saw the enable sequence" "^1$" cat $T/enables
check_match "a 300-byte read returns 128 bytes" "^128$" \
	sh -c "dd if=$P/flash_data bs=300 count=1 2>/dev/null | wc -c"
check_match "the whole flash reads" "^15360$" sh -c "cat $P/flash_data | wc -c"
check_match "read at the end: nothing" "^0$" \
	sh -c "dd if=$P/flash_data bs=512 skip=30 count=1 2>/dev/null | wc -c"
# (the file's size is the flash's: sysfs stops a write there before the class sees it)
check_match "write at the end refused" "File too large|Invalid argument" \
	sh -c "printf x | dd of=$P/flash_data bs=512 seek=30 conv=notrunc"
printf 'hello, target' > /tmp/c2msg
check "program 13 bytes at 1024" dd if=/tmp/c2msg of=$P/flash_data bs=1024 seek=1 conv=notrunc
check_match "they read back" "^hello, target$" \
	sh -c "dd if=$P/flash_data bs=1024 skip=1 count=1 2>/dev/null | head -c 13"
check "erase" sh -c "echo 1 > $P/flash_erase"
check_match "erased flash reads 0xff" "^ff$" \
	sh -c "dd if=$P/flash_data bs=128 count=1 2>/dev/null | od -An -tx1 | tr ' ' '\n' | grep . | sort -u"
check "reset" sh -c "echo 1 > $P/reset"
check_match "reset dropped flash_access" "^0$" cat $P/flash_access
check_fails "flash read after reset" dd if=$P/flash_data of=/dev/null bs=16 count=1
# A dead target: the data line never rises in WAIT.
check "target dead" sh -c "echo Y > $T/never_ready; echo 0 > $T/wait_strobes"
check_match "dev_id from a dead target: EIO" "Input/output error" dd if=$P/dev_id of=/dev/null bs=64 count=1
check_match "EIO after 20 WAIT strobes" "^20$" cat $T/wait_strobes
check_match "flash programming refused by a dead target: EIO" "Input/output error" \
	sh -c "echo 1 > $P/flash_access"
check_match "and not left enabled" "^0$" cat $P/flash_access
check "target alive" sh -c "echo N > $T/never_ready"
check_match "dev_id again" "^22$" cat $P/dev_id
check "release the lines" sh -c "echo 0 > $P/access"
check_match "the board released them" "^0$" cat $T/lines_taken
check "rmmod c2port_test" rmmod c2port_test
check_fails "c2port0 gone" test -e $P
# A port whose flash (128 KiB) outgrows the 16-bit block addresses: past
# 64 KiB a write is refused and a read ends, rather than wrapping to the start.
B=/sys/class/c2port/c2port1
check "modprobe c2port_test big=1" modprobe c2port_test big=1
check_match "the big port's flash_data size" "^131072$" stat -c %s $B/flash_data
check "big port: take the lines" sh -c "echo 1 > $B/access"
check "big port: enable flash programming" sh -c "echo 1 > $B/flash_access"
head0=$(dd if=$B/flash_data bs=16 count=1 2>/dev/null | od -An -tx1)
check_match "write at 64 KiB refused" "Invalid argument" \
	sh -c "printf XXXXXXXXXXXXXXXX | dd of=$B/flash_data bs=65536 seek=1 conv=notrunc"
[ "$(dd if=$B/flash_data bs=16 count=1 2>/dev/null | od -An -tx1)" = "$head0" ] ||
	fail "the flash's first bytes unchanged by the write at 64 KiB"
check_match "read at 64 KiB: nothing" "^0$" \
	sh -c "dd if=$B/flash_data bs=65536 skip=1 count=1 2>/dev/null | wc -c"
check_match "the last bytes below 64 KiB read" "^16$" \
	sh -c "dd if=$B/flash_data bs=16 skip=4095 count=1 2>/dev/null | wc -c"
check "rmmod c2port_test again" rmmod c2port_test
check_fails "c2port1 gone" test -e $B
check "rmmod core" rmmod core
check_fails "class gone" test -e /sys/class/c2port
checks_done c2port
