// Decoder throughput: each front-end decodes the same 64 MiB input, as the
// boot-time unpacker calls it (whole input in memory, output flushed in
// chunks), beside the host's own tool decoding the same file to /dev/null.
// Compare the bytes_per_second of the pairs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <kovra/decompress/bunzip2.h>
#include <kovra/decompress/inflate.h>
#include <kovra/decompress/unlz4.h>
#include <kovra/decompress/unlzma.h>
#include <kovra/decompress/unlzo.h>
#include <kovra/decompress/unxz.h>
#include <kovra/decompress/unzstd.h>

#include "decompress/decompress_util.h"

namespace {

constexpr size_t input_size = 64u << 20;

struct format {
    const char *name;
    const char *compress; // reads stdin, writes stdout
    const char *host_decode;
    decompress_fn fn;
};

const format formats[] = {
    {"gzip", "gzip -6 -c -n", "gzip -dc", gunzip},
    {"bzip2", "bzip2 -9 -c", "bzip2 -dc", bunzip2},
    {"xz", "xz -6 -c --check=crc32", "xz -dc", unxz},
    {"lzma", "lzma -6 -c", "xz -dc --format=lzma", unlzma},
    {"lzo", "lzop -c", "lzop -dc", unlzo},
    {"lz4", "lz4 -l -c", "lz4 -dc", unlz4},
    {"zstd", "zstd -3 -c -q", "zstd -dc -q", unzstd},
};

std::string dir()
{
    static std::string d = [] {
        char tmpl[] = "/tmp/kovra-bench-decomp-XXXXXX";
        std::string p = mkdtemp(tmpl);
        FILE *f = fopen((p + "/in").c_str(), "wb");
        // The decoder tests' generator: text-like runs, noise and fills.
        const bytes data = make_data(input_size, 2026);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }();
    return d;
}

std::vector<unsigned char> packed(const format &f)
{
    const std::string out = dir() + "/in." + f.name;
    const std::string cmd = std::string(f.compress) + " < " + dir() + "/in > " + out;
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::vector<unsigned char> data;
    FILE *in = fopen(out.c_str(), "rb");
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(in);
    return data;
}

size_t flushed;

long count_flush(void *, unsigned long len)
{
    flushed += len;
    return static_cast<long>(len);
}

void no_error(const char *) {}

void BM_KovraDecode(benchmark::State &state, const format &f)
{
    std::vector<unsigned char> in = packed(f);
    if (in.empty()) {
        state.SkipWithError("compressor missing");
        return;
    }
    for (auto _ : state) {
        flushed = 0;
        long pos = 0;
        const int ret = f.fn(in.data(), static_cast<long>(in.size()), nullptr, count_flush, nullptr,
                             &pos, no_error);
        if (ret < 0 || flushed != input_size) {
            state.SkipWithError("decode failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input_size));
}

void BM_HostTool(benchmark::State &state, const format &f)
{
    if (packed(f).empty()) {
        state.SkipWithError("compressor missing");
        return;
    }
    const std::string cmd = std::string(f.host_decode) + " < " + dir() + "/in." + f.name + " > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("host tool failed");
            return;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input_size));
}

const int registered = [] {
    for (const format &f : formats) {
        benchmark::RegisterBenchmark((std::string("Decode/kovra/") + f.name).c_str(), BM_KovraDecode, f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark((std::string("Decode/host/") + f.name).c_str(), BM_HostTool, f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    return 0;
}();

} // namespace
