// Selector <-> value mapping over linear ranges; all arithmetic is 32-bit
// unsigned, as the register fields are.

#include <kovra/errno.h>
#include <kovra/linear_range.h>

unsigned int linear_range_values_in_range(const linear_range *r)
{
    if (!r)
        return 0;
    return r->last_sel - r->first_sel + 1;
}

unsigned int linear_range_values_in_range_array(const linear_range *r, int ranges)
{
    unsigned int sum = 0;
    for (int i = 0; i < ranges; i++) {
        const unsigned int values = linear_range_values_in_range(&r[i]);
        if (!values)
            return values;
        sum += values;
    }
    return sum;
}

unsigned int linear_range_get_max_value(const linear_range *r)
{
    return r->first_value + (r->last_sel - r->first_sel) * r->step;
}

int linear_range_get_value(const linear_range *r, unsigned int selector, unsigned int *val)
{
    if (r->first_sel > selector || r->last_sel < selector)
        return -EINVAL;
    *val = r->first_value + (selector - r->first_sel) * r->step;
    return 0;
}

int linear_range_get_value_array(const linear_range *r, int ranges, unsigned int selector,
                                 unsigned int *val)
{
    for (int i = 0; i < ranges; i++)
        if (r[i].first_sel <= selector && r[i].last_sel >= selector)
            return linear_range_get_value(&r[i], selector, val);
    return -EINVAL;
}

int linear_range_get_selector_low(const linear_range *r, unsigned int val, unsigned int *selector,
                                  bool *found)
{
    *found = false;
    if (r->first_value > val)
        return -EINVAL;
    if (linear_range_get_max_value(r) < val) {
        *selector = r->last_sel;
        return 0;
    }
    *found = true;
    if (r->step == 0)
        *selector = r->first_sel;
    else
        *selector = (val - r->first_value) / r->step + r->first_sel;
    return 0;
}

int linear_range_get_selector_low_array(const linear_range *r, int ranges, unsigned int val,
                                        unsigned int *selector, bool *found)
{
    int ret = -EINVAL;
    for (int i = 0; i < ranges; i++) {
        const int tmp = linear_range_get_selector_low(&r[i], val, selector, found);
        if (!tmp)
            ret = 0;
        if (!tmp && *found)
            break;
    }
    return ret;
}

int linear_range_get_selector_high(const linear_range *r, unsigned int val, unsigned int *selector,
                                   bool *found)
{
    *found = false;
    if (linear_range_get_max_value(r) < val)
        return -EINVAL;
    if (r->first_value > val) {
        *selector = r->first_sel;
        return 0;
    }
    *found = true;
    if (r->step == 0)
        *selector = r->last_sel;
    else
        *selector = (val - r->first_value + r->step - 1) / r->step + r->first_sel;
    return 0;
}

void linear_range_get_selector_within(const linear_range *r, unsigned int val, unsigned int *selector)
{
    if (r->first_value > val) {
        *selector = r->first_sel;
        return;
    }
    if (linear_range_get_max_value(r) < val) {
        *selector = r->last_sel;
        return;
    }
    if (r->step == 0)
        *selector = r->first_sel;
    else
        *selector = (val - r->first_value) / r->step + r->first_sel;
}
