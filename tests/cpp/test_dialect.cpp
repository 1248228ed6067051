// The dialect values' own text forms: describe statements and JSON paths.
#include "sql/dialect.h"

#include <gtest/gtest.h>

namespace {

using orvane::sql::kPostgres;
using orvane::sql::kSqlite;

TEST(Dialect, DescribeStatement) {
  EXPECT_EQ(kSqlite.describe_text("person"), "pragma table_info('person');");
  EXPECT_EQ(kSqlite.describe_text("it's"), "pragma table_info('it''s');");
  EXPECT_FALSE(kSqlite.describe_binds_table);
  // The table name is the statement's one parameter, never part of its text.
  EXPECT_TRUE(kPostgres.describe_binds_table);
  EXPECT_EQ(kPostgres.describe_text("it's"),
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = %s");
}

TEST(Dialect, JsonPaths) {
  EXPECT_EQ(kSqlite.json_path("data", {"size", "width"}, kSqlite.cast_integer),
            "cast(json_extract(data, '$.size.width') as integer)");
  EXPECT_EQ(kPostgres.json_path("t1.\"data\"", {"color"}, kPostgres.cast_text),
            "trim('\"' FROM cast(t1.\"data\"::json->'color' as text))");
  EXPECT_EQ(kPostgres.json_path("t1.\"data\"", {"size", "width"}, kPostgres.cast_integer),
            "cast(t1.\"data\"::json->'size'->>'width' as integer)");
  // A quote inside a key is written twice.
  EXPECT_EQ(kPostgres.json_path("d", {"o'k"}, kPostgres.cast_real), "cast(d::json->'o''k' as real)");
}

TEST(Dialect, MetadataTexts) {
  EXPECT_EQ(kSqlite.metadata_select_field("t2").rfind("\njson_object(\n", 0), 0u);
  std::string pg = kPostgres.metadata_select_field("t2");
  EXPECT_EQ(pg.rfind("\njson_build_object(\n    'next_version', json_agg(t2.\"next_version\")->0,\n", 0),
            0u);
  EXPECT_NE(pg.find("    'transaction', json_agg(to_json(t2.\"transaction\"))->0\n) AS _metadata\n"),
            std::string::npos);
  EXPECT_EQ(kPostgres.page_clause, " LIMIT %s OFFSET %s");
}

}  // namespace
