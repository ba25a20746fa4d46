// N_TTY line processing against a fake driver that records what it is asked
// to transmit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovra/tty.h>

#include "../../../drivers/tty/n_tty_internal.h"
#include "tty_fake.h"

namespace {

std::string g_output;

ssize_t fake_write(tty_struct *, const u8 *buf, size_t count)
{
    g_output.append(reinterpret_cast<const char *>(buf), count);
    return static_cast<ssize_t>(count);
}

int fake_put_char(tty_struct *, u8 c)
{
    g_output.push_back(static_cast<char>(c));
    return 1;
}

unsigned int fake_write_room(tty_struct *) { return 4096; }

const tty_driver_methods fake_ops = {
    .write = fake_write,
    .put_char = fake_put_char,
    .write_room = fake_write_room,
};

struct Terminal {
    tty_driver driver{};
    tty_struct tty{};
    const ldisc_methods *ld = n_tty_methods();

    Terminal()
    {
        driver.name = "fake";
        tty.driver = &driver;
        tty.ops = &fake_ops;
        tty.termios = tty_std_termios;
        mutex_init(&tty.termios_rwsem);
        mutex_init(&tty.throttle_mutex);
        init_waitqueue_head(&tty.read_wait);
        init_waitqueue_head(&tty.write_wait);
        g_output.clear();
        EXPECT_EQ(ld->open(&tty), 0);
    }
    ~Terminal() { ld->close(&tty); }

    void set(tcflag_t iflag, tcflag_t oflag, tcflag_t lflag)
    {
        const ktermios old = tty.termios;
        tty.termios.c_iflag = iflag;
        tty.termios.c_oflag = oflag;
        tty.termios.c_lflag = lflag;
        ld->set_termios(&tty, &old);
    }

    void type(const std::string &s, const u8 *flags = nullptr)
    {
        ld->receive_buf2(&tty, reinterpret_cast<const u8 *>(s.data()), flags, s.size());
    }

    // One non-blocking read of at most n bytes; -EAGAIN when nothing waits.
    std::string read(size_t n = 4096, ssize_t *ret = nullptr)
    {
        std::string buf(n, '\0');
        void *cookie = nullptr;
        ssize_t r = ld->read(&tty, nonblocking_file(), reinterpret_cast<u8 *>(buf.data()), n, &cookie, 0);
        while (cookie) // finish a read the discipline left open
            ld->read(&tty, nonblocking_file(), nullptr, 0, &cookie, 0);
        if (ret)
            *ret = r;
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return buf;
    }

    std::string write(const std::string &s)
    {
        g_output.clear();
        ld->write(&tty, nonblocking_file(), reinterpret_cast<const u8 *>(s.data()), s.size());
        return g_output;
    }
};

TEST(NTty, CanonicalEditing)
{
    const struct {
        const char *input;
        const char *line;
    } cases[] = {
        {"abc\n", "abc\n"},
        {"abx\x7f" "c\n", "abc\n"},                // VERASE drops one character
        {"junk\x15ok\n", "ok\n"},                 // VKILL drops the whole line
        {"foo bar  \x17\n", "foo \n"},            // word erase: blanks and one word
        {"\x7f\x7f" "a\n", "a\n"},                // erase on an empty line does nothing
        {"ab\r", "ab\n"},                         // ICRNL
        {"x\x16\x7f\n", "x\x7f\n"},               // literal next takes VERASE as data
    };
    for (const auto &c : cases) {
        Terminal t;
        t.type(c.input);
        EXPECT_EQ(t.read(), c.line) << "input " << ::testing::PrintToString(std::string(c.input));
    }
}

TEST(NTty, EndOfFile)
{
    Terminal t;
    t.type("abc\x04");
    EXPECT_EQ(t.read(), "abc"); // the marker ends the line and is not copied
    t.type("\x04");
    ssize_t r = -1;
    EXPECT_EQ(t.read(4096, &r), "");
    EXPECT_EQ(r, 0); // VEOF on an empty line reads as end of file
    t.read(4096, &r);
    EXPECT_EQ(r, -EAGAIN);
}

TEST(NTty, IncompleteLineIsNotReadable)
{
    Terminal t;
    t.type("partial");
    ssize_t r = 0;
    t.read(4096, &r);
    EXPECT_EQ(r, -EAGAIN);
    t.type("\n");
    EXPECT_EQ(t.read(), "partial\n");
}

TEST(NTty, LongLineReadInChunks)
{
    Terminal t;
    t.type("0123456789\n");
    EXPECT_EQ(t.read(4), "0123");
    EXPECT_EQ(t.read(4), "4567");
    EXPECT_EQ(t.read(), "89\n");
}

// A line that fills the buffer keeps reusing its last slot, so a newline
// still ends it and kill still clears it.
TEST(NTty, FullCanonicalBuffer)
{
    {
        Terminal t;
        t.set(0, 0, ICANON);
        t.type(std::string(5000, 'a'));
        t.type("\n");
        const std::string line = t.read(8192);
        EXPECT_EQ(line.size(), 4096u);
        EXPECT_EQ(line.back(), '\n');
    }
    {
        Terminal t;
        t.set(0, 0, ICANON);
        t.type(std::string(5000, 'a'));
        t.type("\x15ok\n");
        EXPECT_EQ(t.read(8192), "ok\n");
    }
}

TEST(NTty, Echo)
{
    const struct {
        tcflag_t lflag;
        const char *input;
        const char *echo;
    } cases[] = {
        {ICANON | ECHO | ECHOE | ECHO_CARET | IEXTEN, "ab\x7f", "ab\b \b"},
        {ICANON | ECHO | ECHO_CARET, "\x01\n", "^A\r\n"},
        {ICANON | ECHO | ECHOE | ECHO_CARET, "\x01\x7f", "^A\b \b\b \b"},
        {ICANON | ECHO | ECHOE, "ab\t\x7f", "ab\t\b\b\b\b\b\b"}, // tab erase: 6 columns back
        {ICANON, "ab\n", ""},
        {ICANON | ECHONL, "ab\n", "\r\n"},
        {ICANON | ECHO | ECHOK, "ab\x15", "ab\x15\r\n"}, // kill without wipe echoes VKILL
    };
    for (const auto &c : cases) {
        Terminal t;
        t.set(ICRNL, OPOST | ONLCR, c.lflag);
        g_output.clear();
        t.type(c.input);
        EXPECT_EQ(g_output, c.echo) << "input " << ::testing::PrintToString(std::string(c.input));
    }
}

TEST(NTty, OutputProcessing)
{
    const struct {
        tcflag_t oflag;
        const char *text;
        const char *wire;
    } cases[] = {
        {OPOST | ONLCR, "a\nb\n", "a\r\nb\r\n"},
        {0, "a\nb\n", "a\nb\n"},                      // raw output
        {OPOST, "a\n", "a\n"},
        {OPOST | XTABS, "abc\tx", "abc     x"},       // expand to the next stop
        {OPOST | ONOCR, "\rab\r", "ab\r"},            // no CR at column 0
        {OPOST | OCRNL, "a\r", "a\n"},
        {OPOST | OLCUC, "abc", "ABC"},
    };
    for (const auto &c : cases) {
        Terminal t;
        t.set(0, c.oflag, 0);
        EXPECT_EQ(t.write(c.text), c.wire) << "text " << ::testing::PrintToString(std::string(c.text));
    }
}

TEST(NTty, RawModeMinimumAndPoll)
{
    Terminal t;
    t.set(0, 0, 0);
    t.tty.termios.c_cc[VMIN] = 0;
    t.tty.termios.c_cc[VTIME] = 0;
    ssize_t r = -1;
    EXPECT_EQ(t.read(16, &r), "");
    EXPECT_EQ(r, 0); // VMIN 0, VTIME 0 is a pure poll
    t.type("x\x7f\n");
    EXPECT_EQ(t.read(16), "x\x7f\n"); // nothing is interpreted
}

TEST(NTty, ParityMarking)
{
    Terminal t;
    t.set(INPCK | PARMRK, 0, 0);
    const u8 flags[] = {TTY_NORMAL, TTY_PARITY, TTY_NORMAL};
    t.type(std::string("\xff" "a" "b", 3), flags);
    EXPECT_EQ(t.read(16), std::string("\xff\xff\xff\x00" "ab", 6));
}

TEST(NTty, ZeroControlSlotNeverMatches)
{
    Terminal t;
    t.tty.termios.c_cc[VEOL] = 0;
    const ktermios old = t.tty.termios;
    t.ld->set_termios(&t.tty, &old);
    t.type(std::string("a\0b\n", 4));
    EXPECT_EQ(t.read(), std::string("a\0b\n", 4));
}

} // namespace

namespace {

std::vector<int> signals_sent()
{
    return std::vector<int>(g_signals_sent, g_signals_sent + g_signal_count);
}

struct JobControlReset {
    JobControlReset()
    {
        g_signal_count = 0;
        g_check_change_result = 0;
        g_check_change_signal = 0;
    }
    ~JobControlReset() { g_check_change_result = 0; }
};

} // namespace

// A signal character goes to the foreground group; unless NOFLSH, the
// unfinished line typed before it is thrown away.
TEST(NTty, SignalCharacters)
{
    const tcflag_t lflag = tty_std_termios.c_lflag;
    const struct {
        const char *input;
        tcflag_t lflag;
        std::vector<int> signals;
        const char *line;
    } cases[] = {
        {"ab\x03" "c\n", lflag, {SIGINT}, "c\n"},
        {"ab\x1c" "c\n", lflag, {SIGQUIT}, "c\n"},
        {"ab\x1a" "c\n", lflag, {SIGTSTP}, "c\n"},
        {"ab\x03" "c\n", lflag | NOFLSH, {SIGINT}, "abc\n"},
        {"ab\x03" "c\n", lflag & ~ISIG, {}, "ab\x03" "c\n"},
    };
    for (const auto &c : cases) {
        JobControlReset reset;
        Terminal t;
        t.set(tty_std_termios.c_iflag, tty_std_termios.c_oflag, c.lflag);
        t.type(c.input);
        EXPECT_EQ(signals_sent(), c.signals) << ::testing::PrintToString(std::string(c.input));
        EXPECT_EQ(t.read(), c.line) << ::testing::PrintToString(std::string(c.input));
    }
}

TEST(NTty, BreakInterrupts)
{
    JobControlReset reset;
    Terminal t;
    t.set(tty_std_termios.c_iflag | BRKINT, tty_std_termios.c_oflag, tty_std_termios.c_lflag);
    const u8 flags[] = {TTY_NORMAL, TTY_BREAK};
    t.type(std::string("x\0", 2), flags);
    EXPECT_EQ(signals_sent(), std::vector<int>{SIGINT});
}

// A background reader or a TOSTOP writer gets the job-control verdict
// instead of the data; a writer without TOSTOP is never asked.
TEST(NTty, JobControlOnReadAndWrite)
{
    JobControlReset reset;
    Terminal t;
    t.type("line\n");
    g_check_change_result = -EIO;
    ssize_t r = 0;
    EXPECT_EQ(t.read(4096, &r), "");
    EXPECT_EQ(r, -EIO);
    EXPECT_EQ(g_check_change_signal, SIGTTIN);

    g_check_change_signal = 0;
    EXPECT_EQ(t.write("out"), "out");
    EXPECT_EQ(g_check_change_signal, 0);

    t.set(tty_std_termios.c_iflag, tty_std_termios.c_oflag, tty_std_termios.c_lflag | TOSTOP);
    g_check_change_result = -ERESTARTSYS;
    EXPECT_EQ(t.write("out"), "");
    EXPECT_EQ(g_check_change_signal, SIGTTOU);

    g_check_change_result = 0;
    EXPECT_EQ(t.read(), "line\n");
}
