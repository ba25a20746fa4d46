#pragma once

extern int tasks_env_wakeups;
