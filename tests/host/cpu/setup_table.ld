SECTIONS
{
	.init.setup : {
		host_cpu_setup_start = .;
		KEEP(*(.init.setup))
		host_cpu_setup_end = .;
	}
}
INSERT AFTER .data;
