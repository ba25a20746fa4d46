// Notes that name the kernel the image belongs to: its version code and its
// release string.

#include <kovra/version.h>

	.section .note.Kovra, "a"
	.balign 4
	.long	2f - 1f
	.long	4f - 3f
	.long	0
1:	.asciz	"Kovra"
2:	.balign 4
3:	.long	KOVRA_VERSION_CODE
4:	.balign 4

	.balign 4
	.long	2f - 1f
	.long	4f - 3f
	.long	0x100
1:	.asciz	"Kovra"
2:	.balign 4
3:	.asciz	KOVRA_UTS_RELEASE
4:	.balign 4
