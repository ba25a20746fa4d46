// Numbers for memory regions (persistent-memory and CXL regions name
// themselves by them).

#include <kovra/idr.h>
#include <kovra/memregion.h>

static DEFINE_IDA(memregion_ids);

int memregion_alloc(gfp_t gfp)
{
    return ida_alloc(&memregion_ids, gfp);
}

void memregion_free(int id)
{
    ida_free(&memregion_ids, static_cast<unsigned int>(id));
}
