#include "decompress_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

temp_dir::temp_dir()
{
    char tmpl[] = "/tmp/kovra-decomp-XXXXXX";
    path = mkdtemp(tmpl);
}

temp_dir::~temp_dir()
{
    std::string cmd = "rm -rf '" + path + "'";
    (void)std::system(cmd.c_str());
}

bytes read_file(const std::string &path)
{
    bytes data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

void write_file(const std::string &path, const bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

bool run(const std::string &cmd)
{
    return std::system(cmd.c_str()) == 0;
}

bytes make_data(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    static const char *words[] = {"alpha ", "beta ", "gamma ", "delta\n", "zero ", "page "};
    bytes data;
    data.reserve(size);
    while (data.size() < size) {
        switch (rng() % 4) {
        case 0:
        case 1:
            for (int i = 0, n = int(rng() % 64); i < n; i++)
                for (const char *w = words[rng() % 6]; *w; w++)
                    data.push_back(static_cast<unsigned char>(*w));
            break;
        case 2:
            for (int i = 0, n = int(rng() % 2048); i < n; i++)
                data.push_back(static_cast<unsigned char>(rng()));
            break;
        default:
            data.insert(data.end(), rng() % 5000, static_cast<unsigned char>(rng() % 3));
            break;
        }
    }
    data.resize(size);
    return data;
}

namespace {

decode_result *current;
const bytes *stream_in;
size_t stream_off;
size_t stream_piece;

void on_error(const char *msg)
{
    if (current->message.empty())
        current->message = msg;
}

long test_fill(void *buf, unsigned long size)
{
    size_t n = stream_in->size() - stream_off;
    if (n > size)
        n = size;
    if (n > stream_piece)
        n = stream_piece;
    if (n)
        memcpy(buf, stream_in->data() + stream_off, n);
    stream_off += n;
    return long(n);
}

long test_flush(void *buf, unsigned long len)
{
    auto *p = static_cast<unsigned char *>(buf);
    current->out.insert(current->out.end(), p, p + len);
    current->flushes.push_back(len);
    return long(len);
}

} // namespace

decode_result decode_buffer(decompress_fn fn, const bytes &in, size_t out_room)
{
    decode_result r{};
    current = &r;
    // Exact-size heap copies, so the sanitizer sees any read or write past them.
    auto *inbuf = static_cast<unsigned char *>(malloc(in.size() ? in.size() : 1));
    if (!in.empty())
        memcpy(inbuf, in.data(), in.size());
    auto *outbuf = static_cast<unsigned char *>(malloc(out_room ? out_room : 1));
    r.pos = -12345;
    r.ret = fn(inbuf, long(in.size()), nullptr, nullptr, outbuf, &r.pos, on_error);
    if (r.ret == 0)
        r.out.assign(outbuf, outbuf + out_room);
    free(outbuf);
    free(inbuf);
    current = nullptr;
    return r;
}

decode_result decode_stream(decompress_fn fn, const bytes &in, size_t fill_piece)
{
    decode_result r{};
    current = &r;
    stream_in = &in;
    stream_off = 0;
    stream_piece = fill_piece;
    r.pos = -12345;
    r.ret = fn(nullptr, 0, test_fill, test_flush, nullptr, &r.pos, on_error);
    current = nullptr;
    return r;
}
