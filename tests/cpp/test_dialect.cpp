// The dialect values' own text forms: describe statements and JSON paths.
#include "pg/dialect.h"
#include "spark/driver.h"
#include "sql/dialect.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>

namespace {

using orvane::pg::kPostgres;
using orvane::sql::JsonKind;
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
  // A jsonb place is read with jsonb's operators, a json one as it is, any other cast.
  EXPECT_EQ(kPostgres.json_scalar({"c", {"a"}, "jsonb"}, JsonKind::kBoolean),
            "CASE c->'a' WHEN 'true' THEN TRUE WHEN 'false' THEN FALSE END");
  EXPECT_EQ(kPostgres.json_scalar({"c", {"a"}, "jsonb"}, JsonKind::kText),
            "CASE WHEN jsonb_typeof(c->'a') = 'string' THEN c->>'a' END");
  EXPECT_EQ(kPostgres.json_scalar({"c", {"a"}, "json"}, JsonKind::kText),
            "substring((c->'a')::text FROM '^\".*')::json #>> '{}'");
  EXPECT_EQ(kPostgres.json_scalar({"c", {"a"}, ""}, JsonKind::kText),
            "substring((c::json->'a')::text FROM '^\".*')::json #>> '{}'");
  EXPECT_NE(kPostgres.json_path("d", {"o'k"}, kPostgres.cast_real).find("'o''k'"),
            std::string::npos);
}

// SQLite keeps any value in a column declared JSON: its writes check them.
TEST(Dialect, JsonColumnsTheWritesCheck) {
  EXPECT_TRUE(kSqlite.writes_check_json("JSON"));
  EXPECT_TRUE(kSqlite.writes_check_json("json"));
  EXPECT_FALSE(kSqlite.writes_check_json("TEXT"));
  EXPECT_FALSE(kPostgres.writes_check_json("json"));
}

// PostgreSQL's json type keeps the escapes of a NUL and of a lone surrogate, which its
// JSON functions cannot read; jsonb refuses them.
TEST(Dialect, JsonColumnsThatKeepEscapes) {
  EXPECT_TRUE(kPostgres.keeps_json_escapes("json"));
  EXPECT_FALSE(kPostgres.keeps_json_escapes("jsonb"));
  EXPECT_FALSE(kPostgres.keeps_json_escapes("text"));
  EXPECT_FALSE(kSqlite.keeps_json_escapes("JSON"));
}

// PostgreSQL's catalog names every array type ARRAY: a list for such a column is sent
// as an array.
TEST(Dialect, ArrayColumns) {
  EXPECT_TRUE(kPostgres.takes_array("ARRAY"));
  EXPECT_FALSE(kPostgres.takes_array("json"));
  EXPECT_FALSE(kPostgres.takes_array("text"));
  EXPECT_FALSE(kSqlite.takes_array("ARRAY"));
}

// A name stands bare where the engine reads it so as its column: SQLite's keywords (every
// one of the linked library's) and the words PostgreSQL reserves, among them the values it
// computes (`user`), are quoted, as is a name in capitals (PostgreSQL folds a bare name).
TEST(Dialect, ReservedNames) {
  using orvane::sql::reads_bare;
  auto column_text = [](const orvane::sql::Dialect& d, std::string name, bool head_only = false) {
    orvane::sql::as_column(d, name, "Field name", head_only);
    return name;
  };
  for (int i = 0; i < sqlite3_keyword_count(); ++i) {
    const char* word = nullptr;
    int size = 0;
    ASSERT_EQ(sqlite3_keyword_name(i, &word, &size), SQLITE_OK);
    std::string lower(word, static_cast<std::size_t>(size));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_FALSE(reads_bare(kSqlite, lower)) << lower;
  }
  for (std::string_view computed :
       {"user", "current_user", "session_user", "current_role", "current_catalog", "current_schema",
        "current_date", "current_time", "current_timestamp", "localtime", "localtimestamp",
        "system_user", "order", "select", "left", "true"})
    EXPECT_FALSE(reads_bare(kPostgres, computed)) << computed;
  // PostgreSQL reads its other keywords as a column's name.
  for (std::string_view name : {"name", "data", "time", "position", "values", "key", "plain"})
    EXPECT_TRUE(reads_bare(kPostgres, name)) << name;
  EXPECT_TRUE(reads_bare(kSqlite, "name"));
  EXPECT_FALSE(reads_bare(kSqlite, "Name"));
  EXPECT_EQ(column_text(kPostgres, "user"), "\"user\"");
  EXPECT_EQ(column_text(kPostgres, "Name"), "\"Name\"");
  EXPECT_EQ(column_text(kPostgres, "name"), "name");
  EXPECT_EQ(column_text(kSqlite, "order"), "`order`");
  EXPECT_EQ(column_text(kSqlite, "user"), "user");
  EXPECT_EQ(column_text(kSqlite, "", true), "");
}

TEST(Dialect, MetadataTexts) {
  EXPECT_EQ(kSqlite.metadata_select_field("t2").rfind("\njson_object(\n", 0), 0u);
  std::string pg = kPostgres.metadata_select_field("t2");
  EXPECT_NE(pg.find("json_agg(t2.\"next_version\")->0"), std::string::npos);
  EXPECT_NE(pg.find(") AS _metadata\n"), std::string::npos);
  EXPECT_EQ(kPostgres.page_clause, " LIMIT %s OFFSET %s");
}

// NULL sorts first ascending and last descending on every engine: PostgreSQL says so.
TEST(Dialect, NullOrder) {
  EXPECT_EQ(kSqlite.order_ascending, " ASC");
  EXPECT_EQ(kSqlite.order_descending, " DESC");
  EXPECT_EQ(kPostgres.order_ascending, " ASC NULLS FIRST");
  EXPECT_EQ(kPostgres.order_descending, " DESC NULLS LAST");
  EXPECT_EQ(orvane::pg::kPostgresState.order_ascending, " ASC NULLS FIRST");
}

// Only the state store keeps each row's metadata, and with it the row's version, in
// the row itself.
TEST(Dialect, VersionInRowMetadata) {
  EXPECT_FALSE(kSqlite.version_in_row_metadata);
  EXPECT_FALSE(kPostgres.version_in_row_metadata);
  EXPECT_TRUE(orvane::pg::kPostgresState.version_in_row_metadata);
}

}  // namespace

namespace {

using orvane::spark::kSpark;
using orvane::sql::Dialect;
using orvane::sql::dialects;

// Each library lists the dialects it defines, each once and under its own name.
TEST(Dialect, EveryDialectIsListedOnce) {
  std::set<const Dialect*> listed(dialects().begin(), dialects().end());
  std::set<std::string_view> names;
  for (const Dialect* d : dialects()) names.insert(d->name);
  EXPECT_EQ(listed.size(), dialects().size());
  EXPECT_EQ(names.size(), dialects().size());
  for (const Dialect* d : {&orvane::sql::kSqlite, &kPostgres, &orvane::pg::kPostgresState, &kSpark})
    EXPECT_EQ(listed.count(d), 1u) << d->name;
}

// Every slot of every dialect holds a value. A text may be empty only where the
// dialect's header gives the empty text a meaning, and then consistently.
TEST(Dialect, EverySlotIsFilled) {
  for (const Dialect* d : dialects()) {
    SCOPED_TRACE(std::string(d->name));
    const std::pair<const char*, std::string_view> texts[] = {
        {"name", d->name},
        {"marker", d->marker},
        {"table_quote", d->table_quote},
        {"page_clause", d->page_clause},
        {"order_ascending", d->order_ascending},
        {"order_descending", d->order_descending},
        {"write_quote", d->write_quote},
        {"empty_in_list", d->empty_in_list},
        {"template_marker", d->template_marker},
        {"cast_integer", d->cast_integer},
        {"cast_real", d->cast_real},
        {"cast_text", d->cast_text},
        {"cast_boolean", d->cast_boolean},
        {"latest_version_joined", d->latest_version_joined},
        {"describe_statement", d->describe_statement},
    };
    for (const auto& [slot, text] : texts) EXPECT_FALSE(text.empty()) << slot;
    // The reserved names are lower-case identifiers, sorted, each once (looked up by a
    // binary search).
    ASSERT_NE(d->reserved_names, nullptr);
    const std::span<const std::string_view> reserved = d->reserved_names->names();
    EXPECT_FALSE(reserved.empty());
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      std::string_view word = reserved[i];
      EXPECT_TRUE(!word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) << word;
      if (i > 0) {
        EXPECT_LT(reserved[i - 1], word);
      }
      EXPECT_TRUE(d->reserved_names->contains(word, orvane::sql::NameSet::hash(word))) << word;
    }
    // The joined metadata rows' columns are lower-case identifiers, each once, the derived
    // next version among them, found in any letter case.
    ASSERT_NE(d->metadata_columns, nullptr);
    const std::span<const std::string_view> joined = d->metadata_columns->names();
    EXPECT_EQ(std::set<std::string_view>(joined.begin(), joined.end()).size(), joined.size());
    for (std::string_view column : joined) {
      EXPECT_TRUE(!column.empty() && std::all_of(column.begin(), column.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_';
      })) << column;
      std::string upper(column);
      for (char& c : upper)
        if (c != '_') c = static_cast<char>(c - 'a' + 'A');
      EXPECT_TRUE(d->metadata_columns->contains_any_case(column)) << column;
      EXPECT_TRUE(d->metadata_columns->contains_any_case(upper)) << upper;
    }
    EXPECT_TRUE(d->metadata_columns->contains_any_case("Next_Version"));
    EXPECT_FALSE(d->metadata_columns->contains_any_case("next_versions"));
    ASSERT_NE(d->metadata_select_field, nullptr);
    ASSERT_NE(d->json_path, nullptr);
    ASSERT_NE(d->checks_json, nullptr);
    ASSERT_NE(d->writes_check_json, nullptr);
    ASSERT_NE(d->keeps_json_escapes, nullptr);
    ASSERT_NE(d->takes_array, nullptr);
    // A column type is checked as JSON by the engine or by the writes, never by both;
    // only a type the engine checks keeps escapes past its check.
    for (std::string_view type : {"json", "JSON", "jsonb", "text", "TEXT"}) {
      EXPECT_FALSE(d->checks_json(type) && d->writes_check_json(type)) << type;
      EXPECT_TRUE(!d->keeps_json_escapes(type) || d->checks_json(type)) << type;
    }
    EXPECT_FALSE(d->metadata_select_field_text().empty());
    EXPECT_EQ(d->json_path("c", {"a", "b"}, d->cast_integer).find('c'), 0u);
    // A dialect compares every kind at a JSON path by kind, or none.
    EXPECT_EQ(d->json_number == nullptr, d->json_scalar == nullptr);
    EXPECT_TRUE(!d->json_place_typed || d->json_number);

    // A dialect that reads the handles of written rows back names their column.
    EXPECT_TRUE(d->returning_row_handle.empty() ||
                d->returning_row_handle.find(d->row_handle) != std::string_view::npos);

    // The page clause takes its two values through the dialect's markers.
    EXPECT_NE(d->page_clause.find(d->marker), std::string_view::npos);
    // An engine whose selects write the metadata join themselves has neither text.
    EXPECT_EQ(d->metadata_select_statement.empty(), d->latest_version_plain.empty());
    // A name written without quotes comes from a dialect that writes names bare.
    if (d->describe_quote.empty()) {
      EXPECT_TRUE(d->describe_binds_table || d->column_quote.empty());
    }
    // Name and type of a description row stand within its width.
    EXPECT_NE(d->describe_name_column, d->describe_type_column);
    if (d->describe_row_width > 0) {
      EXPECT_LT(d->describe_name_column, d->describe_row_width);
      EXPECT_LT(d->describe_type_column, d->describe_row_width);
    }
    // The describe statement names its table through a marker or "{table}".
    EXPECT_NE(d->describe_statement.find(d->describe_binds_table ? d->marker : "{table}"),
              std::string_view::npos);
  }
}

TEST(Dialect, SparkPathsReadStructMembers) {
  EXPECT_EQ(kSpark.json_path("t1.address", {"geo", "lat"}, kSpark.cast_real), "t1.address.geo.lat");
  EXPECT_EQ(kSpark.describe_text("cat.ns.person"), "DESCRIBE cat.ns.person;");
  EXPECT_EQ(kSpark.metadata_select_field("t2").rfind("t2.address AS _metadata__address, ", 0), 0u);
}

}  // namespace
