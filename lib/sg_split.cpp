// Cutting one scatterlist, physical and mapped views alike, into lists of
// given byte sizes.

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/scatterlist.h>
#include <kovra/slab.h>

struct sg_split_plan {
    scatterlist *in_sg0;
    int nents;
    long skip_sg0;
    unsigned int length_last_sg;
    scatterlist *out_sg;
    int out_size;
};

static int sg_calculate_split(scatterlist *in, int nents, int nb_splits, long skip, const size_t *sizes,
                              sg_split_plan *splitters, bool mapped)
{
    size_t size = sizes[0], len;
    int nb_splits_left = nb_splits;
    sg_split_plan *curr = splitters;
    for (int i = 0; i < nb_splits; i++) {
        splitters[i].in_sg0 = nullptr;
        splitters[i].nents = 0;
    }
    scatterlist *sg;
    int i;
    for_each_sg(in, sg, nents, i) {
        size_t sglen = mapped ? sg_dma_len(sg) : sg->length;
        if (skip > static_cast<long>(sglen)) {
            skip -= static_cast<long>(sglen);
            continue;
        }
        len = min(size, sglen - static_cast<size_t>(skip));
        if (!curr->in_sg0) {
            curr->in_sg0 = sg;
            curr->skip_sg0 = skip;
        }
        size -= len;
        curr->nents++;
        curr->length_last_sg = static_cast<unsigned int>(len);

        while (!size && static_cast<size_t>(skip) + len < sglen && --nb_splits_left > 0) {
            curr++;
            size = *(++sizes);
            skip += static_cast<long>(len);
            len = min(sglen - static_cast<size_t>(skip), size);
            curr->in_sg0 = sg;
            curr->skip_sg0 = skip;
            curr->nents = 1;
            curr->length_last_sg = static_cast<unsigned int>(len);
            size -= len;
        }
        skip = 0;
        if (!size && --nb_splits_left > 0) {
            curr++;
            size = *(++sizes);
        }
        if (!nb_splits_left)
            break;
    }
    return (size || !splitters[0].in_sg0) ? -EINVAL : 0;
}

static void sg_split_phys(sg_split_plan *splitters, int nb_splits)
{
    for (int i = 0; i < nb_splits; i++) {
        sg_split_plan *split = &splitters[i];
        scatterlist *in_sg = split->in_sg0, *out_sg = split->out_sg;
        for (int j = 0; j < split->nents; j++, out_sg++) {
            *out_sg = *in_sg;
            if (!j) {
                out_sg->offset += static_cast<unsigned int>(split->skip_sg0);
                out_sg->length -= static_cast<unsigned int>(split->skip_sg0);
            } else {
                out_sg->offset = 0;
            }
            out_sg->dma_address = 0;
            out_sg->dma_length = 0;
            in_sg = sg_next(in_sg);
        }
        out_sg[-1].length = split->length_last_sg;
        sg_mark_end(out_sg - 1);
    }
}

static void sg_split_mapped(sg_split_plan *splitters, int nb_splits)
{
    for (int i = 0; i < nb_splits; i++) {
        sg_split_plan *split = &splitters[i];
        scatterlist *in_sg = split->in_sg0, *out_sg = split->out_sg;
        for (int j = 0; j < split->nents; j++, out_sg++) {
            out_sg->dma_address = sg_dma_address(in_sg);
            out_sg->dma_length = sg_dma_len(in_sg);
            if (!j) {
                out_sg->dma_address += static_cast<u64>(split->skip_sg0);
                out_sg->dma_length -= static_cast<unsigned int>(split->skip_sg0);
            }
            in_sg = sg_next(in_sg);
        }
        out_sg[-1].dma_length = split->length_last_sg;
    }
}

int sg_split(scatterlist *in, int in_mapped_nents, long skip, int nb_splits, const size_t *split_sizes,
             scatterlist **out, int *out_mapped_nents, gfp_t gfp_mask)
{
    auto *splitters =
        static_cast<sg_split_plan *>(kcalloc(static_cast<size_t>(nb_splits), sizeof(sg_split_plan), gfp_mask));
    if (!splitters)
        return -ENOMEM;
    int ret = sg_calculate_split(in, sg_nents(in), nb_splits, skip, split_sizes, splitters, false);
    if (ret < 0)
        goto err;
    for (int i = 0; i < nb_splits; i++) {
        splitters[i].out_sg = static_cast<scatterlist *>(
            kmalloc_array(static_cast<size_t>(splitters[i].nents), sizeof(scatterlist), gfp_mask));
        if (!splitters[i].out_sg) {
            ret = -ENOMEM;
            goto err;
        }
        splitters[i].out_size = splitters[i].nents;
    }
    sg_split_phys(splitters, nb_splits);
    if (in_mapped_nents > 0) {
        ret = sg_calculate_split(in, in_mapped_nents, nb_splits, skip, split_sizes, splitters, true);
        if (ret < 0)
            goto err;
        // The mapped view is written into the arrays sized for the
        // physical one; a mapped split needing more entries would overrun.
        for (int i = 0; i < nb_splits; i++)
            if (splitters[i].nents > splitters[i].out_size) {
                ret = -EINVAL;
                goto err;
            }
        sg_split_mapped(splitters, nb_splits);
    }
    for (int i = 0; i < nb_splits; i++) {
        out[i] = splitters[i].out_sg;
        if (out_mapped_nents)
            out_mapped_nents[i] = splitters[i].nents;
    }
    kfree(splitters);
    return 0;

err:
    for (int i = 0; i < nb_splits; i++)
        kfree(splitters[i].out_sg);
    kfree(splitters);
    return ret;
}
