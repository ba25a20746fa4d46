// Terminal settings: flag bits, control-character slots and the records
// that hold them.
#pragma once

#include <kovra/types.h>

typedef unsigned char cc_t;
typedef unsigned int tcflag_t;
typedef unsigned int speed_t;

constexpr int NCCS = 19;

// Control-character slots.
enum : unsigned {
    VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSWTC = 7,
    VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VREPRINT = 12, VDISCARD = 13, VWERASE = 14,
    VLNEXT = 15, VEOL2 = 16,
};

// Input flags.
enum : tcflag_t {
    IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
    INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
    IXOFF = 0x1000, UTF8_CONT = 0x4000,
};

// Output flags.
enum : tcflag_t {
    OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
    OFILL = 0x40, OFDEL = 0x80, TABDLY = 0x1800, XTABS = 0x1800,
};

// Control flags.
enum : tcflag_t {
    CBAUD = 0x100F, B9600 = 0xD, B38400 = 0xF, B115200 = 0x1002, CSIZE = 0x30, CS5 = 0x00,
    CS6 = 0x10, CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100,
    PARODD = 0x200, HUPCL = 0x400, CLOCAL = 0x800,
};

// Local flags.
enum : tcflag_t {
    ISIG = 0x1, ICANON = 0x2, XCASE = 0x4, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20,
    ECHONL = 0x40, NOFLSH = 0x80, TOSTOP = 0x100, ECHO_CARET = 0x200, ECHO_HARDCOPY = 0x400,
    ECHO_KILL_WIPE = 0x800, IEXTEN = 0x8000, EXT_PROC_MODE = 0x10000,
};

// The settings as the kernel keeps them.
struct ktermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

// The 36-byte layout user space reads and writes with 0x5401/0x5402.
struct termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
};
static_assert(sizeof(termios) == 36);
static_assert(offsetof(termios, c_cc) == 17);

// The 44-byte layout of 0x802C542A and friends: the 36-byte one and both speeds.
struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(termios2) == 44);

// The old 18-byte layout: 16-bit flags and only the first eight characters.
constexpr int NCC = 8;
struct termio {
    unsigned short c_iflag;
    unsigned short c_oflag;
    unsigned short c_cflag;
    unsigned short c_lflag;
    unsigned char c_line;
    unsigned char c_cc[NCC];
};
static_assert(sizeof(termio) == 18);

struct winsize {
    unsigned short ws_row;
    unsigned short ws_col;
    unsigned short ws_xpixel;
    unsigned short ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

