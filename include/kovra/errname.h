// Symbolic error names: errname(-22) is "-EINVAL", errname(22) "EINVAL".
#pragma once

const char *errname(int err);
