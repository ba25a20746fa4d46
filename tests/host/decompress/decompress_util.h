// Test support: streams made by the host's own tools from generated data,
// and decoder runs through every input/output mode of the calling form.
#pragma once

#include <kovra/decompress/generic.h>

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// A temporary directory removed with the object.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
// Runs a shell command; false when it exits non-zero.
bool run(const std::string &cmd);
// Mixed text-like runs and random bytes, so both matches and stored data occur.
bytes make_data(size_t size, uint32_t seed);

struct decode_result {
    int ret;
    bytes out;
    long pos;
    std::string message; // first error reported
    std::vector<size_t> flushes;
};

// Whole input in a buffer, whole output into a buffer.
decode_result decode_buffer(decompress_fn fn, const bytes &in, size_t out_room);
// Input through fill in pieces of fill_piece bytes, output through flush.
decode_result decode_stream(decompress_fn fn, const bytes &in, size_t fill_piece);
