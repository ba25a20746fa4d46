// bzip2 decoder: Huffman-coded move-to-front symbols with run digits,
// undone block by block into a buffer that holds the inverse transform's
// links beside the bytes, then the final run-length stage on output. Every
// block's CRC and the stream's combined CRC are checked.
#include <kovra/decompress/bunzip2.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

constexpr int RETVAL_OK = 0;
constexpr int RETVAL_LAST_BLOCK = -1;
constexpr int RETVAL_NOT_BZIP_DATA = -2;
constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
constexpr int RETVAL_DATA_ERROR = -5;
constexpr int RETVAL_OUT_OF_MEMORY = -6;
constexpr int RETVAL_OBSOLETE_INPUT = -7;

constexpr unsigned long BZIP2_IOBUF_SIZE = 4096;
constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;

struct group_data {
    // Indexed by code length; one slot past the longest holds the sentinel.
    int limit[MAX_HUFCODE_BITS + 2];
    int base[MAX_HUFCODE_BITS + 2];
    int permute[MAX_SYMBOLS];
    int minLen, maxLen;
};

struct bunzip_data {
    // Output stage.
    long writeCount;
    unsigned int writePos;
    int writeCurrent;
    int writeRunCountdown;
    unsigned int writeCopies;
    bool blockActive;
    bool streamEnded;
    // Input.
    decompress_fill_fn fill;
    long inbufCount, inbufPos;
    unsigned char *inbuf;
    unsigned int inbufBitCount;
    u64 inbufBits;
    bool io_error;
    // Checks.
    unsigned int crc32Table[256];
    unsigned int headerCRC, totalCRC, writeCRC;
    // Block.
    unsigned int *dbuf;
    unsigned int dbufSize;
    unsigned char selectors[MAX_SELECTORS];
    group_data groups[MAX_GROUPS];
    int byteCount[256];
    unsigned char symToByte[256], mtfSymbol[256];
};

long nofill(void *, unsigned long)
{
    return -1;
}

} // namespace

// The next count bits (1 to 32), most significant first. Past the end of
// input every read yields zeros and the error flag stays set.
unsigned int get_bits(bunzip_data *bd, unsigned int count)
{
    if (bd->io_error)
        return 0;
    while (bd->inbufBitCount < count) {
        if (bd->inbufPos == bd->inbufCount) {
            bd->inbufCount = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
            if (bd->inbufCount <= 0) {
                bd->inbufCount = 0;
                bd->io_error = true;
                return 0;
            }
            bd->inbufPos = 0;
        }
        bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
        bd->inbufBitCount += 8;
    }
    bd->inbufBitCount -= count;
    return unsigned((bd->inbufBits >> bd->inbufBitCount) & ((u64(1) << count) - 1));
}

namespace {

// Bits read ahead and not used are handed back to the bit buffer.
void unget_bits(bunzip_data *bd, unsigned int count)
{
    if (!bd->io_error)
        bd->inbufBitCount += count;
}

int read_code_lengths(bunzip_data *bd, group_data *g, int symCount)
{
    unsigned char length[MAX_SYMBOLS];
    int temp[MAX_HUFCODE_BITS + 2];

    int t = int(get_bits(bd, 5));
    for (int i = 0; i < symCount; i++) {
        for (;;) {
            if (t < 1 || t > MAX_HUFCODE_BITS)
                return RETVAL_DATA_ERROR;
            unsigned int k = get_bits(bd, 2);
            if (k < 2) {
                unget_bits(bd, 1);
                break;
            }
            t += k == 2 ? 1 : -1;
        }
        length[i] = u8(t);
    }

    int minLen = length[0], maxLen = length[0];
    for (int i = 1; i < symCount; i++) {
        if (length[i] > maxLen)
            maxLen = length[i];
        else if (length[i] < minLen)
            minLen = length[i];
    }
    g->minLen = minLen;
    g->maxLen = maxLen;

    // Canonical codes: symbols ordered by code length, then by value.
    int pp = 0;
    for (int i = minLen; i <= maxLen; i++) {
        temp[i] = 0;
        g->limit[i] = 0;
        for (int s = 0; s < symCount; s++)
            if (length[s] == i)
                g->permute[pp++] = s;
    }
    for (int i = 0; i < symCount; i++)
        temp[length[i]]++;
    pp = 0;
    t = 0;
    for (int i = minLen; i < maxLen; i++) {
        pp += temp[i];
        g->limit[i] = (pp << (maxLen - i)) - 1;
        pp <<= 1;
        t += temp[i];
        g->base[i + 1] = pp - t;
    }
    g->limit[maxLen + 1] = 0x7fffffff;
    g->limit[maxLen] = pp + temp[maxLen] - 1;
    g->base[minLen] = 0;
    return RETVAL_OK;
}

int decode_symbol(bunzip_data *bd, const group_data *g, int *sym)
{
    int j = int(get_bits(bd, unsigned(g->maxLen)));
    int i = g->minLen;
    while (j > g->limit[i])
        ++i;
    if (i > g->maxLen)
        return RETVAL_DATA_ERROR;
    unget_bits(bd, unsigned(g->maxLen - i));
    j = (j >> (g->maxLen - i)) - g->base[i];
    if (j < 0 || j >= MAX_SYMBOLS)
        return RETVAL_DATA_ERROR;
    *sym = g->permute[j];
    return RETVAL_OK;
}

} // namespace

// Reads and decodes one block into the block buffer.
int get_next_block(bunzip_data *bd)
{
    unsigned int *dbuf = bd->dbuf;
    const unsigned int dbufSize = bd->dbufSize;
    unsigned char *selectors = bd->selectors;
    int *byteCount = bd->byteCount;
    unsigned char *symToByte = bd->symToByte;
    unsigned char *mtfSymbol = bd->mtfSymbol;

    unsigned int i = get_bits(bd, 24);
    unsigned int j = get_bits(bd, 24);
    bd->headerCRC = get_bits(bd, 32);
    if (i == 0x177245 && j == 0x385090)
        return RETVAL_LAST_BLOCK;
    if (i != 0x314159 || j != 0x265359)
        return RETVAL_NOT_BZIP_DATA;
    if (get_bits(bd, 1))
        return RETVAL_OBSOLETE_INPUT;
    unsigned int origPtr = get_bits(bd, 24);
    if (origPtr >= dbufSize)
        return RETVAL_DATA_ERROR;

    int symTotal = 0;
    unsigned int used = get_bits(bd, 16);
    for (int g = 0; g < 16; g++) {
        if (!(used & (1u << (15 - g))))
            continue;
        unsigned int k = get_bits(bd, 16);
        for (int b = 0; b < 16; b++)
            if (k & (1u << (15 - b)))
                symToByte[symTotal++] = u8(16 * g + b);
    }

    int groupCount = int(get_bits(bd, 3));
    if (groupCount < 2 || groupCount > MAX_GROUPS)
        return RETVAL_DATA_ERROR;
    int nSelectors = int(get_bits(bd, 15));
    if (!nSelectors)
        return RETVAL_DATA_ERROR;
    for (int g = 0; g < groupCount; g++)
        mtfSymbol[g] = u8(g);
    for (int s = 0; s < nSelectors; s++) {
        int n = 0;
        while (get_bits(bd, 1))
            if (++n >= groupCount)
                return RETVAL_DATA_ERROR;
        unsigned char uc = mtfSymbol[n];
        for (; n; n--)
            mtfSymbol[n] = mtfSymbol[n - 1];
        mtfSymbol[0] = selectors[s] = uc;
    }

    const int symCount = symTotal + 2;
    for (int g = 0; g < groupCount; g++) {
        int r = read_code_lengths(bd, &bd->groups[g], symCount);
        if (r)
            return r;
    }

    for (int b = 0; b < 256; b++) {
        byteCount[b] = 0;
        mtfSymbol[b] = u8(b);
    }
    unsigned int dbufCount = 0;
    u64 runPos = 0, run = 0;
    int selector = 0;
    int groupLeft = 0;
    const group_data *hufGroup = nullptr;
    for (;;) {
        if (groupLeft-- == 0) {
            groupLeft = GROUP_SIZE - 1;
            if (selector >= nSelectors)
                return RETVAL_DATA_ERROR;
            hufGroup = &bd->groups[selectors[selector++]];
        }
        int nextSym;
        int r = decode_symbol(bd, hufGroup, &nextSym);
        if (r)
            return r;

        if (nextSym <= SYMBOL_RUNB) {
            // Run digits count in bijective base 2, least significant first.
            if (!runPos) {
                runPos = 1;
                run = 0;
            }
            run += runPos << nextSym;
            runPos <<= 1;
            if (runPos > dbufSize)
                return RETVAL_DATA_ERROR;
            continue;
        }
        if (runPos) {
            runPos = 0;
            if (dbufCount + run >= dbufSize)
                return RETVAL_DATA_ERROR;
            unsigned char uc = symToByte[mtfSymbol[0]];
            byteCount[uc] += int(run);
            while (run--)
                dbuf[dbufCount++] = uc;
        }
        if (nextSym > symTotal)
            break;
        if (dbufCount >= dbufSize)
            return RETVAL_DATA_ERROR;
        int m = nextSym - 1;
        unsigned char uc = mtfSymbol[m];
        memmove(mtfSymbol + 1, mtfSymbol, size_t(m));
        mtfSymbol[0] = uc;
        uc = symToByte[uc];
        byteCount[uc]++;
        dbuf[dbufCount++] = uc;
    }

    // Inverse transform: link every entry to the next byte of the text.
    int start = 0;
    for (int b = 0; b < 256; b++) {
        int k = start + byteCount[b];
        byteCount[b] = start;
        start = k;
    }
    for (unsigned int e = 0; e < dbufCount; e++) {
        unsigned char uc = u8(dbuf[e] & 0xff);
        dbuf[byteCount[uc]] |= e << 8;
        byteCount[uc]++;
    }
    if (dbufCount) {
        if (origPtr >= dbufCount)
            return RETVAL_DATA_ERROR;
        bd->writePos = dbuf[origPtr] >> 8;
        bd->writeCurrent = int(dbuf[origPtr] & 0xff);
        bd->writeRunCountdown = 5;
    }
    bd->writeCount = dbufCount;
    return RETVAL_OK;
}

namespace {

void bunzip_crc_init(bunzip_data *bd)
{
    for (unsigned int i = 0; i < 256; i++) {
        unsigned int c = i << 24;
        for (int j = 8; j; j--)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
        bd->crc32Table[i] = c;
    }
}

// Fills up to len bytes of output. Returns the count (0 once the stream has
// ended and its combined CRC matched), or a negative result.
int read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len, decompress_error_fn error)
{
    int got = 0;
    for (;;) {
        while (bd->writeCopies && got < len) {
            outbuf[got++] = u8(bd->writeCurrent);
            bd->writeCRC = (bd->writeCRC << 8) ^
                           bd->crc32Table[(bd->writeCRC >> 24) ^ unsigned(bd->writeCurrent)];
            bd->writeCopies--;
        }
        if (got == len)
            return got;
        if (bd->writeCount > 0) {
            bd->writeCount--;
            unsigned int e = bd->dbuf[bd->writePos];
            bd->writePos = e >> 8;
            int b = int(e & 0xff);
            if (--bd->writeRunCountdown == 0) {
                bd->writeCopies = unsigned(b);
                bd->writeRunCountdown = 5;
            } else {
                if (b != bd->writeCurrent)
                    bd->writeRunCountdown = 4;
                bd->writeCurrent = b;
                bd->writeCopies = 1;
            }
            continue;
        }
        if (bd->blockActive) {
            bd->blockActive = false;
            bd->writeCRC = ~bd->writeCRC;
            bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
            if (bd->writeCRC != bd->headerCRC) {
                if (error)
                    error("Data integrity error when decompressing.");
                return -1;
            }
        }
        if (bd->streamEnded) {
            if (got)
                return got;
            // A stream whose end record was cut short may still read as
            // matching (zeros in place of missing bits): refuse it.
            if (bd->io_error) {
                if (error)
                    error("Compressed file ends unexpectedly");
                return -1;
            }
            if (bd->headerCRC != bd->totalCRC) {
                if (error)
                    error("Data integrity error when decompressing.");
                return -1;
            }
            return 0;
        }
        int r = get_next_block(bd);
        if (r == RETVAL_LAST_BLOCK) {
            bd->streamEnded = true;
            continue;
        }
        if (r)
            return r;
        bd->writeCRC = 0xffffffffu;
        bd->blockActive = true;
        bd->writeCopies = 0;
    }
}

struct bunzip_buffers {
    unsigned char *out = nullptr;
    unsigned char *in = nullptr;
    bunzip_data *bd = nullptr;
    ~bunzip_buffers()
    {
        if (bd)
            kvfree(bd->dbuf);
        kvfree(bd);
        kfree(in);
        kfree(out);
    }
};

int start_bunzip(bunzip_data *bd)
{
    bunzip_crc_init(bd);
    unsigned int i = get_bits(bd, 32);
    if (i < 0x425a6831u || i > 0x425a6839u)
        return RETVAL_NOT_BZIP_DATA;
    bd->dbufSize = 100000 * (i - 0x425a6830u);
    bd->dbuf = static_cast<unsigned int *>(
        kvmalloc(bd->dbufSize * sizeof(unsigned int), GFP_KERNEL));
    if (!bd->dbuf)
        return RETVAL_OUT_OF_MEMORY;
    return RETVAL_OK;
}

} // namespace

int bunzip2(unsigned char *buf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
            unsigned char *outbuf, long *pos, decompress_error_fn error)
{
    bunzip_buffers b;
    int i;

    if (flush) {
        b.out = static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
        if (!b.out) {
            if (error)
                error("Could not allocate output buffer");
            return RETVAL_OUT_OF_MEMORY;
        }
        outbuf = b.out;
    }
    if (!buf) {
        b.in = static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
        if (!b.in) {
            if (error)
                error("Could not allocate input buffer");
            return RETVAL_OUT_OF_MEMORY;
        }
        buf = b.in;
        len = 0;
    }
    b.bd = static_cast<bunzip_data *>(kvzalloc(sizeof(bunzip_data), GFP_KERNEL));
    if (!b.bd)
        return RETVAL_OUT_OF_MEMORY;
    bunzip_data *bd = b.bd;
    bd->inbuf = buf;
    bd->inbufCount = len > 0 ? len : 0;
    bd->fill = fill ? fill : nofill;

    i = start_bunzip(bd);
    while (i == RETVAL_OK) {
        i = read_bunzip(bd, outbuf, int(BZIP2_IOBUF_SIZE), error);
        if (i <= 0)
            break;
        if (!flush) {
            outbuf += i;
        } else if (flush(outbuf, (unsigned long)i) != i) {
            if (error)
                error("Compressed file ends unexpectedly");
            i = RETVAL_UNEXPECTED_OUTPUT_EOF;
            break;
        }
        i = RETVAL_OK;
    }
    if (pos)
        *pos = bd->inbufPos;
    return i;
}
