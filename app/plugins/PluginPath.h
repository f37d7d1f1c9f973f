// Where a plug-in library named in "plugins.json" is loaded from, and
// whether it may be: an absolute path as it is, a relative one against the
// folder of "plugins.json" (never a library search), resolved to a
// canonical path, which must name a regular file; the file, its folder,
// "plugins.json" and its folder must belong to the user or to root and be
// writable by their owner only.
#pragma once

#include <string>

// True with `path` the canonical path of the library; else false with `why`
// saying what is wrong.
bool ResolvePluginPath(const std::string& text, const std::string& pluginsFile, std::string& path,
                       std::string& why);
