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
  EXPECT_EQ(kPostgres.describe_text("zq'x").find("zq"), std::string::npos);
}

TEST(Dialect, JsonPaths) {
  EXPECT_EQ(kSqlite.json_path("data", {"size", "width"}, kSqlite.cast_integer),
            "cast(json_extract(data, '$.size.width') as integer)");
  // A quote inside a key is written twice, in every dialect.
  EXPECT_EQ(kSqlite.json_path("d", {"a", "b"}, kSqlite.cast_text),
            "cast(json_extract(d, '$.a.b') as text)");
  EXPECT_NE(kPostgres.json_path("d", {"o'k"}, kPostgres.cast_real).find("'o''k'"),
            std::string::npos);
}

TEST(Dialect, MetadataTexts) {
  EXPECT_EQ(kSqlite.metadata_select_field("t2").rfind("\njson_object(\n", 0), 0u);
  std::string pg = kPostgres.metadata_select_field("t2");
  EXPECT_NE(pg.find("json_agg(t2.\"next_version\")->0"), std::string::npos);
  EXPECT_NE(pg.find(") AS _metadata\n"), std::string::npos);
  EXPECT_EQ(kPostgres.page_clause, " LIMIT %s OFFSET %s");
}

}  // namespace
