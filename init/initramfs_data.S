// The built-in initial RAM file system: an archive wrapped into the image at
// link time, between __initramfs_start and __initramfs_end.

	.section ".init.ramfs", "a"
	.balign	4
	.incbin	INITRAMFS_FILE
	.balign	4
