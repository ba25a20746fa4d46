#pragma once

extern const char kovra_banner[];
