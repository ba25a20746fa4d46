// 16-byte identifiers. A UUID keeps its bytes in text order; a GUID stores
// its first three groups little-endian.
#pragma once

#include <kovra/compiler.h>

enum { UUID_SIZE = 16, UUID_STRING_LEN = 36 };

struct uuid_t {
    u8 b[UUID_SIZE];
};

struct guid_t {
    u8 b[UUID_SIZE];
};

static_assert(sizeof(uuid_t) == 16 && sizeof(guid_t) == 16);

extern const uuid_t uuid_null;
extern const guid_t guid_null;

void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *g);

bool uuid_is_valid(const char *uuid);
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);
