// Finds a regular file by path prefix in an uncompressed newc cpio image,
// before any file system exists to unpack it into.
#include <kovra/decompress/earlycpio.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/string.h>

namespace {

enum cpio_fields {
    C_MAGIC,
    C_INO,
    C_MODE,
    C_UID,
    C_GID,
    C_NLINK,
    C_MTIME,
    C_FILESIZE,
    C_MAJ,
    C_MIN,
    C_RMAJ,
    C_RMIN,
    C_NAMESIZE,
    C_CHKSUM,
    C_NFIELDS
};

constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr unsigned int S_IFMT_MASK = 0xf000;
constexpr unsigned int S_IFREG_BITS = 0x8000;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The magic is read as six hex digits and compared as a number, which is
// what makes "070701" and "070702" distinct values.
bool parse_header(const char *p, unsigned int ch[C_NFIELDS])
{
    for (int i = 0; i < C_NFIELDS; i++) {
        unsigned int v = 0;
        int digits = i == C_MAGIC ? 6 : 8;
        for (int j = 0; j < digits; j++) {
            int d = hex_digit(*p++);
            if (d < 0)
                return false;
            v = (v << 4) | unsigned(d);
        }
        ch[i] = v;
    }
    return true;
}

cpio_file_ref nothing()
{
    cpio_file_ref cd{};
    return cd;
}

} // namespace

cpio_file_ref find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
    const size_t mypathsize = strlen(path);
    char *p = static_cast<char *>(data);
    char *const end = p + len;
    unsigned int ch[C_NFIELDS];

    while (size_t(end - p) > CPIO_HEADER_SIZE) {
        if (!*p) {
            // Archives may be padded apart with zeros.
            p += 4;
            continue;
        }
        if (!parse_header(p, ch))
            return nothing();
        if (ch[C_MAGIC] != 0x070701 && ch[C_MAGIC] != 0x070702)
            return nothing();
        char *name = p + CPIO_HEADER_SIZE;
        // Padding is relative to the image start; sizes come from the archive,
        // so the arithmetic is done wide enough that no field can wrap it.
        const u64 name_off = u64(name - static_cast<char *>(data));
        const u64 data_off = ALIGN_UP(name_off + ch[C_NAMESIZE], u64(4));
        const u64 next_off = ALIGN_UP(data_off + ch[C_FILESIZE], u64(4));
        if (next_off > len)
            return nothing();

        if ((ch[C_MODE] & S_IFMT_MASK) == S_IFREG_BITS && ch[C_NAMESIZE] >= mypathsize &&
            !memcmp(name, path, mypathsize)) {
            cpio_file_ref cd{};
            if (nextoff)
                *nextoff = long(next_off);
            size_t rest = ch[C_NAMESIZE] - mypathsize;
            if (rest >= MAX_CPIO_FILE_NAME)
                pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", int(ch[C_NAMESIZE]),
                        name, MAX_CPIO_FILE_NAME);
            // The name field need not hold a terminator: copy within it only.
            size_t n = rest < MAX_CPIO_FILE_NAME - 1 ? rest : MAX_CPIO_FILE_NAME - 1;
            memcpy(cd.name, name + mypathsize, n);
            cd.name[n] = 0;
            cd.data = static_cast<char *>(data) + data_off;
            cd.size = ch[C_FILESIZE];
            return cd;
        }
        p = static_cast<char *>(data) + next_off;
    }
    return nothing();
}
