// Decoder for the stand-alone LZMA format: a 13-byte header, then one
// range-coded stream of literals and matches over a sliding dictionary.
#include <kovra/decompress/unlzma.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

constexpr unsigned long LZMA_IOBUF_SIZE = 0x10000;

constexpr u32 RC_TOP_BITS = 24;
constexpr u32 RC_MOVE_BITS = 5;
constexpr u32 RC_MODEL_TOTAL_BITS = 11;

constexpr int LZMA_BASE_SIZE = 1846;
constexpr int LZMA_LIT_SIZE = 768;
constexpr int LZMA_NUM_POS_BITS_MAX = 4;
constexpr int LZMA_LEN_NUM_LOW_BITS = 3;
constexpr int LZMA_LEN_NUM_MID_BITS = 3;
constexpr int LZMA_LEN_NUM_HIGH_BITS = 8;
constexpr int LZMA_LEN_CHOICE = 0;
constexpr int LZMA_LEN_CHOICE_2 = LZMA_LEN_CHOICE + 1;
constexpr int LZMA_LEN_LOW = LZMA_LEN_CHOICE_2 + 1;
constexpr int LZMA_LEN_MID = LZMA_LEN_LOW + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_LOW_BITS));
constexpr int LZMA_LEN_HIGH = LZMA_LEN_MID + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_MID_BITS));
constexpr int LZMA_NUM_LEN_PROBS = LZMA_LEN_HIGH + (1 << LZMA_LEN_NUM_HIGH_BITS);
constexpr int LZMA_NUM_STATES = 12;
constexpr int LZMA_NUM_LIT_STATES = 7;
constexpr int LZMA_START_POS_MODEL_INDEX = 4;
constexpr int LZMA_END_POS_MODEL_INDEX = 14;
constexpr int LZMA_NUM_FULL_DISTANCES = 1 << (LZMA_END_POS_MODEL_INDEX >> 1);
constexpr int LZMA_NUM_POS_SLOT_BITS = 6;
constexpr int LZMA_NUM_LEN_TO_POS_STATES = 4;
constexpr int LZMA_NUM_ALIGN_BITS = 4;
constexpr int LZMA_MATCH_MIN_LEN = 2;

constexpr int LZMA_IS_MATCH = 0;
constexpr int LZMA_IS_REP = LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_IS_REP_G0 = LZMA_IS_REP + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G1 = LZMA_IS_REP_G0 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G2 = LZMA_IS_REP_G1 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_0_LONG = LZMA_IS_REP_G2 + LZMA_NUM_STATES;
constexpr int LZMA_POS_SLOT = LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_SPEC_POS = LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS);
constexpr int LZMA_ALIGN = LZMA_SPEC_POS + LZMA_NUM_FULL_DISTANCES - LZMA_END_POS_MODEL_INDEX;
constexpr int LZMA_LEN_CODER = LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS);
constexpr int LZMA_REP_LEN_CODER = LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS;
constexpr int LZMA_LITERAL = LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS;
static_assert(LZMA_IS_REP == 192 && LZMA_IS_REP_0_LONG == 240 && LZMA_POS_SLOT == 432);
static_assert(LZMA_SPEC_POS == 688 && LZMA_ALIGN == 802 && LZMA_LEN_CODER == 818);
static_assert(LZMA_REP_LEN_CODER == 1332 && LZMA_LITERAL == LZMA_BASE_SIZE);
static_assert(LZMA_LEN_MID == 130 && LZMA_LEN_HIGH == 258);

struct lzma_header {
    u8 pos;
    u32 dict_size;
    u64 dst_size;
};

struct rc {
    decompress_fill_fn fill;
    u8 *buffer;
    u8 *ptr;
    u8 *buffer_end;
    long buffer_size;
    u32 code;
    u32 range;
    u32 bound;
    bool eof;
    decompress_error_fn error;
};

struct writer {
    u8 *buffer;
    u8 previous_byte;
    size_t buffer_pos;
    size_t bufsize;
    u64 global_pos;
    decompress_flush_fn flush;
    const lzma_header *header;
};

struct cstate {
    int state;
    u32 rep0, rep1, rep2, rep3;
};

long nofill(void *, unsigned long)
{
    return -1;
}

void report(decompress_error_fn error, const char *msg)
{
    if (error)
        error(msg);
}

} // namespace

// Refills the input. At the end of input the decoder is fed zeros and stops
// after the current symbol.
static void rc_read(rc *r)
{
    r->buffer_size = r->fill(r->buffer, LZMA_IOBUF_SIZE);
    if (r->buffer_size <= 0) {
        if (!r->eof)
            report(r->error, "unexpected EOF");
        r->eof = true;
        r->ptr = r->buffer_end = r->buffer;
        return;
    }
    r->ptr = r->buffer;
    r->buffer_end = r->buffer + r->buffer_size;
}

static u8 rc_next_byte(rc *r)
{
    if (r->ptr >= r->buffer_end)
        rc_read(r);
    if (r->eof)
        return 0;
    return *r->ptr++;
}

static void rc_normalize(rc *r)
{
    if (r->range < (1u << RC_TOP_BITS)) {
        r->range <<= 8;
        r->code = (r->code << 8) | rc_next_byte(r);
    }
}

static bool rc_is_bit_0(rc *r, u16 *p)
{
    rc_normalize(r);
    r->bound = *p * (r->range >> RC_MODEL_TOTAL_BITS);
    return r->code < r->bound;
}

static void rc_update_bit_0(rc *r, u16 *p)
{
    r->range = r->bound;
    *p += ((1 << RC_MODEL_TOTAL_BITS) - *p) >> RC_MOVE_BITS;
}

static void rc_update_bit_1(rc *r, u16 *p)
{
    r->range -= r->bound;
    r->code -= r->bound;
    *p -= *p >> RC_MOVE_BITS;
}

// Decodes one bit into the tree index *symbol.
static int rc_get_bit(rc *r, u16 *p, int *symbol)
{
    if (rc_is_bit_0(r, p)) {
        rc_update_bit_0(r, p);
        *symbol *= 2;
        return 0;
    }
    rc_update_bit_1(r, p);
    *symbol = *symbol * 2 + 1;
    return 1;
}

namespace {

int rc_direct_bit(rc *r)
{
    rc_normalize(r);
    r->range >>= 1;
    if (r->code >= r->range) {
        r->code -= r->range;
        return 1;
    }
    return 0;
}

int rc_bit_tree_decode(rc *r, u16 *p, int num_levels)
{
    int symbol = 1;
    for (int i = num_levels; i; i--)
        rc_get_bit(r, p + symbol, &symbol);
    return symbol - (1 << num_levels);
}

u64 get_pos(const writer *wr)
{
    return wr->global_pos + wr->buffer_pos;
}

u8 peek_old_byte(const writer *wr, u32 offs)
{
    if (!wr->flush) {
        // Distances were checked against what has been written.
        return wr->buffer[wr->buffer_pos - offs];
    }
    size_t pos = wr->buffer_pos >= offs ? wr->buffer_pos - offs
                                        : wr->buffer_pos + wr->header->dict_size - offs;
    return wr->buffer[pos];
}

int write_byte(writer *wr, u8 byte)
{
    wr->buffer[wr->buffer_pos++] = wr->previous_byte = byte;
    if (wr->flush && wr->buffer_pos == wr->header->dict_size) {
        wr->buffer_pos = 0;
        wr->global_pos += wr->header->dict_size;
        if (wr->flush(wr->buffer, wr->header->dict_size) != long(wr->header->dict_size))
            return -1;
    }
    return 0;
}

// A distance is usable when it reaches neither past the data written nor
// past the dictionary.
bool distance_ok(const writer *wr, u32 dist)
{
    return dist <= wr->header->dict_size && dist <= get_pos(wr);
}

int copy_bytes(writer *wr, u32 rep0, int len)
{
    if (!distance_ok(wr, rep0))
        return -1;
    do {
        if (write_byte(wr, peek_old_byte(wr, rep0)))
            return -1;
        len--;
    } while (len != 0 && get_pos(wr) < wr->header->dst_size);
    return len;
}

int process_bit0(writer *wr, rc *r, cstate *cst, u16 *p, int lc, u32 literal_pos_mask)
{
    u16 *prob = p + LZMA_LITERAL +
                LZMA_LIT_SIZE * int(((get_pos(wr) & literal_pos_mask) << lc) +
                                    (wr->previous_byte >> (8 - lc)));
    int mi = 1;
    if (cst->state >= LZMA_NUM_LIT_STATES) {
        int match_byte = peek_old_byte(wr, cst->rep0);
        do {
            match_byte <<= 1;
            int bit = match_byte & 0x100;
            if (rc_get_bit(r, prob + 0x100 + bit + mi, &mi)) {
                if (!bit)
                    break;
            } else if (bit) {
                break;
            }
        } while (mi < 0x100);
    }
    while (mi < 0x100)
        rc_get_bit(r, prob + mi, &mi);
    if (cst->state < 4)
        cst->state = 0;
    else if (cst->state < 10)
        cst->state -= 3;
    else
        cst->state -= 6;
    return write_byte(wr, u8(mi));
}

int decode_len(rc *r, u16 *prob, int pos_state)
{
    u16 *prob_len = prob + LZMA_LEN_CHOICE;
    int offset, num_bits;
    if (rc_is_bit_0(r, prob_len)) {
        rc_update_bit_0(r, prob_len);
        prob_len = prob + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS);
        offset = 0;
        num_bits = LZMA_LEN_NUM_LOW_BITS;
    } else {
        rc_update_bit_1(r, prob_len);
        prob_len = prob + LZMA_LEN_CHOICE_2;
        if (rc_is_bit_0(r, prob_len)) {
            rc_update_bit_0(r, prob_len);
            prob_len = prob + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS);
            offset = 1 << LZMA_LEN_NUM_LOW_BITS;
            num_bits = LZMA_LEN_NUM_MID_BITS;
        } else {
            rc_update_bit_1(r, prob_len);
            prob_len = prob + LZMA_LEN_HIGH;
            offset = (1 << LZMA_LEN_NUM_LOW_BITS) + (1 << LZMA_LEN_NUM_MID_BITS);
            num_bits = LZMA_LEN_NUM_HIGH_BITS;
        }
    }
    return rc_bit_tree_decode(r, prob_len, num_bits) + offset;
}

enum class step { more, end_marker, corrupt };

step decode_distance(rc *r, cstate *cst, u16 *p, int len)
{
    u16 *prob = p + LZMA_POS_SLOT +
                ((len < LZMA_NUM_LEN_TO_POS_STATES ? len : LZMA_NUM_LEN_TO_POS_STATES - 1)
                 << LZMA_NUM_POS_SLOT_BITS);
    int pos_slot = rc_bit_tree_decode(r, prob, LZMA_NUM_POS_SLOT_BITS);
    if (pos_slot >= LZMA_START_POS_MODEL_INDEX) {
        int num_bits = (pos_slot >> 1) - 1;
        u32 dist = 2 | u32(pos_slot & 1);
        if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
            dist <<= num_bits;
            prob = p + LZMA_SPEC_POS + dist - pos_slot - 1;
        } else {
            num_bits -= LZMA_NUM_ALIGN_BITS;
            while (num_bits--)
                dist = (dist << 1) | u32(rc_direct_bit(r));
            prob = p + LZMA_ALIGN;
            dist <<= LZMA_NUM_ALIGN_BITS;
            num_bits = LZMA_NUM_ALIGN_BITS;
        }
        u32 i = 1;
        int mi = 1;
        while (num_bits--) {
            if (rc_get_bit(r, prob + mi, &mi))
                dist |= i;
            i <<= 1;
        }
        cst->rep0 = dist;
    } else {
        cst->rep0 = u32(pos_slot);
    }
    if (++cst->rep0 == 0)
        return step::end_marker;
    return step::more;
}

step process_bit1(writer *wr, rc *r, cstate *cst, u16 *p, int pos_state)
{
    u16 *prob = p + LZMA_IS_REP + cst->state;
    if (rc_is_bit_0(r, prob)) {
        rc_update_bit_0(r, prob);
        cst->rep3 = cst->rep2;
        cst->rep2 = cst->rep1;
        cst->rep1 = cst->rep0;
        cst->state = cst->state < LZMA_NUM_LIT_STATES ? 0 : 3;
        prob = p + LZMA_LEN_CODER;
    } else {
        rc_update_bit_1(r, prob);
        prob = p + LZMA_IS_REP_G0 + cst->state;
        if (rc_is_bit_0(r, prob)) {
            rc_update_bit_0(r, prob);
            prob = p + LZMA_IS_REP_0_LONG + (cst->state << LZMA_NUM_POS_BITS_MAX) + pos_state;
            if (rc_is_bit_0(r, prob)) {
                rc_update_bit_0(r, prob);
                cst->state = cst->state < LZMA_NUM_LIT_STATES ? 9 : 11;
                if (!distance_ok(wr, cst->rep0) || write_byte(wr, peek_old_byte(wr, cst->rep0)))
                    return step::corrupt;
                return step::more;
            }
            rc_update_bit_1(r, prob);
        } else {
            u32 distance;
            rc_update_bit_1(r, prob);
            prob = p + LZMA_IS_REP_G1 + cst->state;
            if (rc_is_bit_0(r, prob)) {
                rc_update_bit_0(r, prob);
                distance = cst->rep1;
            } else {
                rc_update_bit_1(r, prob);
                prob = p + LZMA_IS_REP_G2 + cst->state;
                if (rc_is_bit_0(r, prob)) {
                    rc_update_bit_0(r, prob);
                    distance = cst->rep2;
                } else {
                    rc_update_bit_1(r, prob);
                    distance = cst->rep3;
                    cst->rep3 = cst->rep2;
                }
                cst->rep2 = cst->rep1;
            }
            cst->rep1 = cst->rep0;
            cst->rep0 = distance;
        }
        cst->state = cst->state < LZMA_NUM_LIT_STATES ? 8 : 11;
        prob = p + LZMA_REP_LEN_CODER;
    }

    int len = decode_len(r, prob, pos_state);
    if (cst->state < 4) {
        cst->state += LZMA_NUM_LIT_STATES;
        step s = decode_distance(r, cst, p, len);
        if (s != step::more)
            return s;
        if (!distance_ok(wr, cst->rep0))
            return step::corrupt;
    }
    len += LZMA_MATCH_MIN_LEN;
    return copy_bytes(wr, cst->rep0, len) ? step::corrupt : step::more;
}

struct lzma_buffers {
    u8 *inbuf = nullptr;
    u8 *window = nullptr;
    u16 *p = nullptr;
    ~lzma_buffers()
    {
        kvfree(p);
        kvfree(window);
        kfree(inbuf);
    }
};

} // namespace

int unlzma(unsigned char *buf, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *output, long *posp, decompress_error_fn error)
{
    lzma_buffers b;
    lzma_header header;
    writer wr{};
    rc r{};
    cstate cst{};
    int ret = -1;

    if (!buf) {
        b.inbuf = static_cast<u8 *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
        if (!b.inbuf) {
            report(error, "Could not allocate input buffer");
            return -1;
        }
        buf = b.inbuf;
        in_len = 0;
    }
    r.fill = fill ? fill : nofill;
    r.error = error;
    r.buffer = buf;
    r.buffer_size = in_len > 0 ? in_len : 0;
    r.ptr = buf;
    r.buffer_end = buf + r.buffer_size;
    r.range = 0xffffffffu;

    u8 raw[13];
    for (u8 &c : raw)
        c = rc_next_byte(&r);
    header.pos = raw[0];
    header.dict_size = u32(raw[1]) | u32(raw[2]) << 8 | u32(raw[3]) << 16 | u32(raw[4]) << 24;
    header.dst_size = 0;
    for (int i = 12; i >= 5; i--)
        header.dst_size = (header.dst_size << 8) | raw[i];
    if (r.eof)
        return -1;
    if (header.pos >= 9 * 5 * 5) {
        report(error, "bad header");
        return -1;
    }
    const int lc = header.pos % 9;
    const int lp = (header.pos / 9) % 5;
    const int pb = header.pos / 45;
    const u32 pos_state_mask = (1u << pb) - 1;
    const u32 literal_pos_mask = (1u << lp) - 1;
    if (header.dict_size == 0)
        header.dict_size = 1;

    wr.header = &header;
    wr.flush = flush;
    if (flush) {
        u64 size = header.dst_size < header.dict_size ? header.dst_size : header.dict_size;
        wr.bufsize = size ? size_t(size) : 1;
        b.window = static_cast<u8 *>(kvmalloc(wr.bufsize, GFP_KERNEL));
        if (!b.window)
            return -1;
        wr.buffer = b.window;
    } else if (output) {
        wr.buffer = output;
    } else {
        report(error, "NULL output pointer and no flush function provided");
        return -1;
    }

    const size_t num_probs = size_t(LZMA_BASE_SIZE) + (size_t(LZMA_LIT_SIZE) << (lc + lp));
    b.p = static_cast<u16 *>(kvmalloc(num_probs * sizeof(u16), GFP_KERNEL));
    if (!b.p)
        return -1;
    for (size_t i = 0; i < num_probs; i++)
        b.p[i] = (1 << RC_MODEL_TOTAL_BITS) >> 1;

    for (int i = 0; i < 5; i++)
        r.code = (r.code << 8) | rc_next_byte(&r);

    cst.state = 0;
    cst.rep0 = cst.rep1 = cst.rep2 = cst.rep3 = 1;
    bool corrupt = false;
    while (get_pos(&wr) < header.dst_size && !r.eof) {
        int pos_state = int(get_pos(&wr) & pos_state_mask);
        u16 *prob = b.p + LZMA_IS_MATCH + (cst.state << LZMA_NUM_POS_BITS_MAX) + pos_state;
        if (rc_is_bit_0(&r, prob)) {
            rc_update_bit_0(&r, prob);
            if (process_bit0(&wr, &r, &cst, b.p, lc, literal_pos_mask)) {
                corrupt = true;
                break;
            }
        } else {
            rc_update_bit_1(&r, prob);
            step s = process_bit1(&wr, &r, &cst, b.p, pos_state);
            if (s == step::end_marker)
                break;
            if (s == step::corrupt) {
                corrupt = true;
                break;
            }
        }
    }
    // The coder flushes its state at the end, so a sound stream leaves the
    // code at zero; anything else is damage the format cannot otherwise show.
    if (!corrupt && !r.eof) {
        rc_normalize(&r);
        if (r.code != 0)
            corrupt = true;
    }
    if (corrupt) {
        report(error, "LZMA data is corrupt");
    } else if (!r.eof) {
        ret = 0;
    }
    if (posp)
        *posp = long(r.ptr - r.buffer);
    if (ret == 0 && flush && wr.buffer_pos &&
        flush(wr.buffer, wr.buffer_pos) != long(wr.buffer_pos))
        ret = -1;
    return ret;
}
