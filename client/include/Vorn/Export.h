// Marks what the shared library exports; everything else stays inside it.
#pragma once

#define VORN_EXPORT __attribute__((visibility("default")))
