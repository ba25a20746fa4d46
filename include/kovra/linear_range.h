// Register selectors mapped to values by runs of arithmetic progressions.
#pragma once

#include <kovra/types.h>

struct linear_range {
    u32 first_value;
    u32 first_sel;
    u32 last_sel;
    u32 step;
};

#define LINEAR_RANGE(_first_value, _first_sel, _last_sel, _step) {(_first_value), (_first_sel), (_last_sel), (_step)}

unsigned int linear_range_values_in_range(const linear_range *r);
unsigned int linear_range_values_in_range_array(const linear_range *r, int ranges);
unsigned int linear_range_get_max_value(const linear_range *r);
int linear_range_get_value(const linear_range *r, unsigned int selector, unsigned int *val);
int linear_range_get_value_array(const linear_range *r, int ranges, unsigned int selector,
                                 unsigned int *val);
int linear_range_get_selector_low(const linear_range *r, unsigned int val, unsigned int *selector,
                                  bool *found);
int linear_range_get_selector_low_array(const linear_range *r, int ranges, unsigned int val,
                                        unsigned int *selector, bool *found);
int linear_range_get_selector_high(const linear_range *r, unsigned int val, unsigned int *selector,
                                   bool *found);
void linear_range_get_selector_within(const linear_range *r, unsigned int val, unsigned int *selector);
