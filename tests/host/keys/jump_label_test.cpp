// Static keys against a hand-built jump table: sorting and linking, the
// counting rules, the patch walk and the reserved-text query. The "text" is
// a data array; the architecture's queue records what it was asked to write.

#include <kovra/jump_label.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel_env.h"

// The linker's symbols for the table and the text ranges, laid out here.
asm(".data\n"
    ".balign 16\n"
    ".globl __start___jump_table\n__start___jump_table:\n.zero 16 * 8\n"
    ".globl __stop___jump_table\n__stop___jump_table:\n"
    ".balign 16\n"
    ".globl _stext\n_stext:\n.zero 64\n.globl _etext\n_etext:\n"
    ".zero 32\n" // between: neither text nor init text
    ".globl _sinittext\n_sinittext:\n.zero 32\n.globl _einittext\n_einittext:\n"
    ".text\n");

extern "C" {
extern jump_entry __start___jump_table[], __stop___jump_table[];
extern char _stext[], _etext[], _sinittext[], _einittext[];
}
int system_state;

namespace {

std::vector<std::pair<unsigned long, jump_label_type>> queued;
int applies;

} // namespace

bool arch_jump_label_transform_queue(jump_entry *entry, jump_label_type type)
{
    queued.emplace_back(jump_entry_code(entry), type);
    return true;
}

void arch_jump_label_transform_apply() { applies++; }

namespace {

constexpr int nr_entries = 8;
constexpr int running = 3;

// A site: where, whether compiled with the branch bit, and which key.
struct Site {
    char *code;
    bool branch;
    static_key *key;
};

void set_entry(jump_entry *e, const Site &s)
{
    const auto field = [](const void *f) { return reinterpret_cast<long>(f); };
    e->code = static_cast<s32>(field(s.code) - field(&e->code));
    e->target = static_cast<s32>(field(s.code + 8) - field(&e->target));
    e->key = field(s.key) - field(&e->key) + (s.branch ? JUMP_ENTRY_BRANCH : 0);
}

class StaticKeyTable : public ::testing::Test {
protected:
    static_key off = STATIC_KEY_INIT_FALSE;
    static_key on = STATIC_KEY_INIT_TRUE;
    static_key other = STATIC_KEY_INIT_FALSE;

    // A fresh table holding these sites, linked as at boot.
    void load(const std::vector<Site> &sites)
    {
        ASSERT_LE(sites.size(), size_t(nr_entries));
        for (int i = 0; i < nr_entries; i++)
            __start___jump_table[i] = {};
        for (size_t i = 0; i < sites.size(); i++)
            set_entry(&__start___jump_table[i], sites[i]);
        // Unused slots sort after the real entries: give them a key of their own.
        for (int i = sites.size(); i < nr_entries; i++)
            set_entry(&__start___jump_table[i], {_stext + 60, false, &spare});
        static_key_initialized = false;
        system_state = 0;
        jump_label_init();
        queued.clear();
        applies = 0;
        kovra_take_log();
    }

    // Out of order on purpose, one of them in init text.
    std::vector<Site> standard()
    {
        return {{_stext + 16, false, &off}, {_stext + 4, true, &on},  {_stext + 8, false, &off},
                {_sinittext + 4, false, &off}, {_stext + 0, false, &on}, {_stext + 12, true, &other}};
    }

    static std::map<unsigned long, jump_label_type> patched()
    {
        std::map<unsigned long, jump_label_type> m;
        for (auto &[a, t] : queued)
            m[a] = t;
        return m;
    }
    static unsigned long at(const char *p) { return reinterpret_cast<unsigned long>(p); }

    static_key spare = STATIC_KEY_INIT_FALSE;
};

TEST_F(StaticKeyTable, InitSortsLinksAndMarksInitSites)
{
    const std::vector<Site> sites = standard();
    load(sites);
    std::set<std::tuple<unsigned long, unsigned long, static_key *, bool>> want, got;
    for (const Site &s : sites)
        want.emplace(at(s.code), at(s.code + 8), s.key, s.branch);
    for (jump_entry *e = __start___jump_table; e < __start___jump_table + sites.size(); e++) {
        got.emplace(jump_entry_code(e), jump_entry_target(e), jump_entry_key(e), jump_entry_is_branch(e));
        EXPECT_EQ(jump_entry_is_init(e), jump_entry_code(e) == at(_sinittext + 4));
        if (e > __start___jump_table) {
            const jump_entry *p = e - 1;
            ASSERT_LE(jump_entry_key(p), jump_entry_key(e));
            if (jump_entry_key(p) == jump_entry_key(e))
                EXPECT_LT(jump_entry_code(p), jump_entry_code(e));
        }
    }
    EXPECT_EQ(got, want); // the swap kept every offset pointing where it did
    for (static_key *k : {&off, &on, &other}) {
        auto *first = reinterpret_cast<jump_entry *>(k->type & ~JUMP_TYPE_MASK);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(jump_entry_key(first), k);
        EXPECT_TRUE(first == __start___jump_table || jump_entry_key(first - 1) != k);
        EXPECT_EQ(k->type & JUMP_TYPE_TRUE, k == &on ? 1u : 0u); // the initial value survives
    }
    // A second call links nothing again.
    const unsigned long saved = off.type;
    off.type &= JUMP_TYPE_MASK;
    jump_label_init();
    EXPECT_EQ(off.type, saved & JUMP_TYPE_MASK);
    off.type = saved;
}

TEST_F(StaticKeyTable, InitTypeIsInitialValueXorBranch)
{
    load(standard());
    for (jump_entry *e = __start___jump_table; e < __start___jump_table + 6; e++) {
        const bool initial = jump_entry_key(e)->type & JUMP_TYPE_TRUE;
        EXPECT_EQ(jump_label_init_type(e), initial != jump_entry_is_branch(e) ? JUMP_LABEL_JMP : JUMP_LABEL_NOP);
    }
}

TEST_F(StaticKeyTable, CountingPatchesOnlyAtTheEdges)
{
    load(standard());
    ASSERT_TRUE(static_key_slow_inc(&off));
    const std::map<unsigned long, jump_label_type> on_sites = {
        {at(_stext + 8), JUMP_LABEL_JMP}, {at(_stext + 16), JUMP_LABEL_JMP}, {at(_sinittext + 4), JUMP_LABEL_JMP}};
    EXPECT_EQ(patched(), on_sites);
    EXPECT_EQ(applies, 1);
    queued.clear();
    ASSERT_TRUE(static_key_slow_inc(&off));
    EXPECT_EQ(static_key_count(&off), 2);
    static_key_slow_dec(&off);
    EXPECT_TRUE(queued.empty());
    static_key_slow_dec(&off);
    EXPECT_EQ(static_key_count(&off), 0);
    for (auto &[a, t] : patched())
        EXPECT_EQ(t, JUMP_LABEL_NOP) << a;
    EXPECT_EQ(patched().size(), 3u);
    EXPECT_EQ(kovra_take_log(), "");

    // Below zero nothing moves, and the warning is given once.
    queued.clear();
    static_key_slow_dec(&off);
    static_key_slow_dec(&off);
    EXPECT_EQ(atomic_read(&off.enabled), 0);
    EXPECT_TRUE(queued.empty());
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING"));
}

TEST_F(StaticKeyTable, CountLimitsAndTheEnableInProgress)
{
    load(standard());
    atomic_set(&other.enabled, INT_MAX);
    EXPECT_FALSE(static_key_slow_inc(&other));
    EXPECT_FALSE(static_key_fast_inc_not_disabled(&other));
    EXPECT_EQ(atomic_read(&other.enabled), INT_MAX);
    atomic_set(&other.enabled, -1);
    EXPECT_EQ(static_key_count(&other), 1);
    EXPECT_FALSE(static_key_fast_inc_not_disabled(&other));
    atomic_set(&other.enabled, 0);
    EXPECT_FALSE(static_key_fast_inc_not_disabled(&other));
}

TEST_F(StaticKeyTable, EnableAndDisableAreBoolean)
{
    load(standard());
    struct Step {
        void (*op)(static_key *);
        int before, after;
        size_t patches;
    };
    for (const Step &s : std::initializer_list<Step>{
             {static_key_enable, 0, 1, 2}, {static_key_enable, 1, 1, 0}, {static_key_enable, 2, 2, 0},
             {static_key_disable, 1, 0, 2}, {static_key_disable, 0, 0, 0}, {static_key_disable, 2, 2, 0}}) {
        atomic_set(&on.enabled, s.before);
        queued.clear();
        s.op(&on);
        EXPECT_EQ(atomic_read(&on.enabled), s.after) << s.before;
        EXPECT_EQ(queued.size(), s.patches) << s.before;
    }
    // Turned off, the site compiled with the branch bit becomes the jump.
    atomic_set(&on.enabled, 1);
    static_key_disable(&on);
    EXPECT_EQ(patched(), (std::map<unsigned long, jump_label_type>{{at(_stext + 0), JUMP_LABEL_NOP},
                                                                   {at(_stext + 4), JUMP_LABEL_JMP}}));
}

TEST_F(StaticKeyTable, WalkSkipsInitAfterBootAndWarnsOnStrayText)
{
    // A site between the text ranges that is not init warns; one in init
    // text once the system runs is skipped silently.
    load({{_etext + 4, false, &other}, {_sinittext, false, &other}, {_stext + 20, false, &other}});
    system_state = running;
    static_key_enable(&other);
    EXPECT_EQ(patched(), (std::map<unsigned long, jump_label_type>{{at(_stext + 20), JUMP_LABEL_JMP}}));
    EXPECT_NE(kovra_take_log().find("can't patch jump_label at"), std::string::npos);
    static_key_disable(&other);
    EXPECT_EQ(kovra_take_log().find("can't patch jump_label at"), std::string::npos); // once only
}

TEST_F(StaticKeyTable, ReservedTextRanges)
{
    load({{_stext + 12, false, &other}, {_stext + 24, true, &other}, {_sinittext + 4, false, &off}});
    struct Case {
        int start, end; // offsets into text
        bool init_text;
        int state;
        int want;
    };
    for (const Case &c : std::initializer_list<Case>{
             {16, 23, false, 0, 0},      // between two sites
             {13, 14, false, 0, 1},      // inside a site
             {6, 12, false, 0, 1},       // last byte is a site's first
             {6, 11, false, 0, 0},       // ends just before it
             {15, 15, false, 0, 1},      // a site's last byte
             {28, 40, false, 0, 0},      // just past the last site
             {2, 5, true, 0, 1},         // init site while booting
             {2, 5, true, running, 0}}) { // and once the system runs
        char *base = c.init_text ? _sinittext : _stext;
        system_state = c.state;
        EXPECT_EQ(jump_label_text_reserved(base + c.start, base + c.end), c.want)
            << c.start << ".." << c.end << (c.init_text ? " init" : "") << " state " << c.state;
    }
}

TEST_F(StaticKeyTable, UseBeforeInitWarnsButCounts)
{
    load(standard());
    static_key_initialized = false;
    static_key fresh = STATIC_KEY_INIT_FALSE;
    static_key_enable(&fresh);
    EXPECT_EQ(static_key_count(&fresh), 1);
    EXPECT_TRUE(queued.empty());
    EXPECT_NE(kovra_take_log().find("static_key_enable(): static key '"), std::string::npos);
    static_key_initialized = true;
}

} // namespace
