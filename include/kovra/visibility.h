/* Included first in every kernel translation unit: everything, declarations
 * too, binds within the image, so symbols are reached PC-relative rather
 * than through a GOT that would need relocating before use. */
#pragma GCC visibility push(hidden)
