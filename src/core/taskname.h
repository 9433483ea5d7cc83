#pragma once
// Stand-in until the task framework lands: every caller runs outside a task.
inline const char* currentTaskName() { return "NoTask"; }
