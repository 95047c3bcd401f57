#pragma once
#include <array>
#include <string>
#include <string_view>

#include "../main/result.h"

namespace zelvo::db {

// The schema batch, one statement per table in order, then the conversation index.
extern const std::array<std::string_view, 6> kSchema;
// The migrations, run one by one after the schema; failures are ignored.
extern const std::array<std::string_view, 12> kMigrations;
// Indexes over columns a migration may add, made after the migrations.
extern const std::array<std::string_view, 1> kLateIndexes;

// Creates the schema, runs the migrations and makes the late indexes on the file at
// path. Errors: "DB Error: ..." (open) or "DB Init Error: ..." (schema, indexes).
Status init_database(const std::string& path);

}  // namespace zelvo::db
