#pragma once
// The program's version text from its compiled-in version table, read once per process.

#include <cstddef>
#include <string>

#include "version_table.h"

// "Ver.:" and the product version; empty when the table has no translation entry.
const char* getVersionText();

namespace versiontext {
// What getVersionText builds from one table.
std::string fromTable(const char* translation, const versiontable::Entry* strings,
                      std::size_t count);
// How often getVersionText has read the table.
int tableReads();
}  // namespace versiontext
